// A stand-in for Wine on PATH, for tests that start the SA-MP client or write its settings
// without a real Wine: it records what the launcher asked of Wine.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/environment.h"

namespace slv::test {

// A `wine` script in its own folder, put first on PATH for the fixture's life. For each registry
// import it appends "[reg][import]" and the imported file's lines (decoded from UTF-16, empty
// lines left out) to registry.log; other registry calls add their arguments ("[reg][add]...").
// It does nothing for wineboot and the command interpreter, and for any other call writes the
// working folder and the arguments, one per line, to client.log. `SLV_FAKE_WINE_REG_STATUS`
// makes registry calls end with that status.
class WineStandIn {
public:
    explicit WineStandIn(const std::filesystem::path& folder);

    [[nodiscard]] std::vector<std::string> registry_writes() const;
    // The client's record, once it has been written completely (waits up to ten seconds).
    [[nodiscard]] std::optional<std::vector<std::string>> client_record() const;

private:
    std::filesystem::path m_folder;
    std::unique_ptr<ScopedEnvironmentVariable> m_path;
    std::unique_ptr<ScopedEnvironmentVariable> m_log;
};

} // namespace slv::test
