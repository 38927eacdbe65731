// What the launch tests share, on Linux and on Windows: an installed game that passes the folder
// rules, a genuine-looking client library, a clock the test moves, and a sink that keeps the
// status texts. The servers and the client stand-in differ by system and live with the tests.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "launch/launch_sequence.h"
#include "tests/support/temp_folder.h"

namespace slv::test {

// A valid `samp.dll`: "MZ" and exactly the placeholder's size.
[[nodiscard]] std::string genuine_samp_dll();

// Writes the files of an installed game that passes the folder rules into `game_dir`.
void install_valid_game(const std::filesystem::path& game_dir);

class ManualClock final : public LaunchClock {
public:
    [[nodiscard]] std::chrono::steady_clock::time_point now() const override { return m_now; }
    void advance(std::chrono::steady_clock::duration by) { m_now += by; }

private:
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
};

class RecordingSink final : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override;
    [[nodiscard]] std::vector<std::string> statuses() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_statuses;
};

// A Result<void> as one comparable text: "ok", or the failure text.
[[nodiscard]] inline std::string outcome(const Result<void>& result)
{
    return result ? "ok" : result.error();
}

struct RecordedAlert {
    std::string ucp;
    std::string hwid;
    std::string reason;
};

} // namespace slv::test
