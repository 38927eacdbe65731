// Harmless stand-ins for game processes: copies of /bin/sleep started under chosen file names,
// so that the real process table shows them as the game would appear. Each one is ended and
// reaped when its object goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <vector>

#include "platform/process_list.h"

namespace slv::test {

class DummyProcess {
public:
    // Copies /bin/sleep to `folder / file_name` and starts it with `argv0` as its first
    // argument (the copy's path when none is given), with "NAME=value" entries added to this
    // program's environment (LD_PRELOAD, say, to map a chosen file into it). Throws when it cannot.
    DummyProcess(const std::filesystem::path& folder, std::string_view file_name,
        std::optional<std::string> argv0 = std::nullopt,
        const std::vector<std::string>& extra_environment = {});
    DummyProcess(const DummyProcess&) = delete;
    DummyProcess& operator=(const DummyProcess&) = delete;
    ~DummyProcess();

    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] const std::filesystem::path& executable() const { return m_executable; }

    // True while the process has not ended. Reaps it once it has.
    [[nodiscard]] bool running();

    // Waits for the process to end (up to ten seconds) and reaps it; true when SIGKILL ended it.
    [[nodiscard]] bool ended_by_sigkill();

    // Ends the process now and reaps it.
    void end();

private:
    std::filesystem::path m_executable;
    pid_t m_pid = -1;
    std::optional<int> m_status;
    // The process's own handle where the system hands one out (Windows), kept so that the
    // process is waited for and ended by handle, never by an id that may have been reused.
    std::intptr_t m_handle = 0;
};

// The process snapshot confined to this test program's own children, so that tests never see
// or end anything that another program on the machine runs under a game name.
[[nodiscard]] std::vector<platform::ProcessInfo> own_children_snapshot();

} // namespace slv::test
