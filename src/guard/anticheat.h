// The anti-cheat check around a launch and the anti-cheat watch while the game runs: forbidden
// programs, a tracer on the game, forbidden modules inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "alert/cheat_alert.h"
#include "core/result.h"
#include "install/game_folder_gate.h"
#include "process/forbidden_tools.h"
#include "process/process_control.h"

namespace slv {

// The launch's first test on a snapshot: a message when a forbidden program runs. Sends no alert
// and ends nothing.
[[nodiscard]] Result<void> anticheat_first_test(const ProcessSnapshot& snapshot);

// The pre-launch scan on a fresh snapshot: on a finding it alerts (ucp, hwid, reason), ends what
// the finding warrants, and returns the message that refuses the launch.
[[nodiscard]] Result<void> anticheat_prelaunch_scan(
    const ProcessSnapshot& snapshot, std::string_view ucp, std::string_view hwid, const CheatAlert& alert);

// Starts the anti-cheat watch on a detached thread and returns at once: idle while no game
// process runs, then about one check a second, for the life of the process. `gate` must live as
// long as the process. Throws std::system_error when no thread can be started.
void start_anticheat_guard(std::string ucp, std::string hwid, CheatAlert alert, GameFolderGate& gate);

inline constexpr std::chrono::seconds anticheat_interval{1};

// Whether the ASI plugin at `path`, loaded into the game, is one the community allows.
using AsiAllowed = std::function<bool(std::string_view path)>;

// The product's answer: the file's name and size are on the folder rules' ASI allowlist. A file
// whose size cannot be read any more is not.
[[nodiscard]] bool asi_plugin_listed(std::string_view path);

enum class FindingKind { program, tracer, module };

// One thing the rules found. `key` tells findings apart within a game session.
struct AnticheatFinding {
    FindingKind kind;
    std::string key;
    std::string reason; // the alert's short text
    std::string diagnostic; // the standard-error line, with its line feed
    std::string message; // the player's text when it refuses a launch
    std::optional<std::uint32_t> process_to_end; // a tracer, ended by id
};

// Every finding in the snapshot and inside its game processes, each key once: forbidden programs
// by name, tracers of the game and client processes, and forbidden modules mapped into them.
[[nodiscard]] std::vector<AnticheatFinding> anticheat_findings(
    const ProcessSnapshot& snapshot, const AsiAllowed& asi_allowed);

// What the check and the watch do besides alerting; the real process control in the product.
struct AnticheatResponse {
    std::function<void()> end_game = [] { kill_game_processes(); };
    std::function<void()> end_cheat_tools = [] { kill_cheat_tools(); };
    std::function<void(std::uint32_t)> end_process
        = [](std::uint32_t pid) { (void)platform::terminate_process(pid); };
    AsiAllowed asi_allowed = asi_plugin_listed;
    std::ostream* diagnostics = nullptr; // standard error when null
    // When set, the watch leaves out the checks that read the game folder (a loaded plugin's
    // file) in a round that comes while an install holds the folder.
    GameFolderGate* folder_gate = nullptr;
};

// The pre-launch scan with the response given.
[[nodiscard]] Result<void> anticheat_prelaunch_scan(const ProcessSnapshot& snapshot, std::string_view ucp,
    std::string_view hwid, const CheatAlert& alert, const AnticheatResponse& response);

// The watch's state: the findings already reported in the current game session. One thread.
class AnticheatWatch {
public:
    AnticheatWatch(std::string ucp, std::string hwid, CheatAlert alert, AnticheatResponse response);

    // One look: nothing while no game process runs (which also ends the session); otherwise a
    // diagnostic line and an alert for each finding new to the session, then the game ended, and
    // the tracers and forbidden programs with it, for every finding, new or not.
    void check(const ProcessSnapshot& snapshot);

    // check() on a fresh snapshot now and then every `interval`, until `stop` is requested.
    void run(const std::stop_token& stop, std::chrono::milliseconds interval,
        const ProcessSnapshotSource& snapshot);

private:
    [[nodiscard]] std::vector<AnticheatFinding> findings_unless_installing(const ProcessSnapshot& snapshot) const;

    std::string m_ucp;
    std::string m_hwid;
    CheatAlert m_alert;
    AnticheatResponse m_response;
    std::set<std::string> m_reported;
};

} // namespace slv
