// What the anti-cheat tests share on every system: the alerts as the alert channel would receive
// them, the real process control confined to the test program's own children, and the checks
// of a debugger on the game and of modules inside it, whose findings read alike everywhere.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guard/anticheat.h"
#include "platform/process_inspect.h"
#include "process/forbidden_tools.h"
#include "process/process_control.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv::test {

// Alerts as the alert channel would receive them; any thread may send.
class AlertRecorder {
public:
    CheatAlert alert()
    {
        return [this](std::string_view ucp, std::string_view hwid, std::string_view reason) {
            const std::lock_guard lock(m_mutex);
            m_alerts.push_back(std::string(ucp) + "|" + std::string(hwid) + "|" + std::string(reason));
        };
    }
    std::vector<std::string> alerts() const
    {
        const std::lock_guard lock(m_mutex);
        return m_alerts;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_alerts;
};

// The real process control, confined to this test program's own children.
inline AnticheatResponse own_children_response(std::ostream& diagnostics)
{
    AnticheatResponse response;
    response.end_game = [&diagnostics] { kill_game_processes(test::own_children_snapshot, diagnostics); };
    response.end_cheat_tools = [] { kill_cheat_tools(test::own_children_snapshot); };
    response.diagnostics = &diagnostics;
    return response;
}

// One check by a watch with the real response, with a debugger `alert_name` attached to the game
// `game_pid`: one alert, and the diagnostic line that names the debugger as `diagnostic_name`.
// Ending the game and the debugger is left to the test to see.
inline void expect_one_check_finds_debugger(
    std::string_view alert_name, std::string_view diagnostic_name, std::int64_t game_pid)
{
    std::ostringstream diagnostics;
    AlertRecorder recorder;
    AnticheatWatch watch("ucp", "HWID", recorder.alert(), own_children_response(diagnostics));
    watch.check(own_children_snapshot());

    EXPECT_EQ(recorder.alerts(),
        std::vector<std::string>{"ucp|HWID|Debugger attached to the game (" + std::string(alert_name) + ")"});
    EXPECT_NE(diagnostics.str().find("Anti-cheat: " + std::string(diagnostic_name)
                  + " is tracing gta_sa.exe (pid: " + std::to_string(game_pid) + ")\n"),
        std::string::npos)
        << diagnostics.str();
}

// A module loaded into the game under `file_name`, judged by that name (and its size, for ASI
// plugins).
struct ModuleCase {
    const char* file_name;
    std::uintmax_t size; // 0: the file's own
    const char* reason; // nullptr: allowed
};

inline void PrintTo(const ModuleCase& c, std::ostream* out)
{
    *out << c.file_name;
}

// The module cases of every system; `unrelated` names a library of the system's own kind that no
// rule mentions.
inline std::vector<ModuleCase> module_cases(const char* unrelated)
{
    return {ModuleCase{"SAMPFUNCS.asi", 0, "SAMPFUNCS (SAMPFUNCS.asi)"},
        ModuleCase{"speedhack-x86_64.dll", 0, "Cheat Engine speed hack (speedhack-x86_64.dll)"},
        ModuleCase{"aimbot.asi", 0, "Unlisted ASI plugin (aimbot.asi)"},
        ModuleCase{"SAMP.asi", 1474560, nullptr}, // listed, with its listed size
        ModuleCase{"samp.asi", 1474565, "Unlisted ASI plugin (samp.asi)"}, // five bytes too many
        ModuleCase{unrelated, 0, nullptr}};
}

// A copy of the module file `library` under `name` in `dir`, padded with zeros to `size` when one
// is given, which the loader does not mind.
inline std::filesystem::path module_copy(
    const std::filesystem::path& library, const TempFolder& dir, const std::string& name, std::uintmax_t size)
{
    const std::filesystem::path copy = dir / name;
    std::filesystem::copy_file(library, copy, std::filesystem::copy_options::overwrite_existing);
    if (size != 0) {
        std::filesystem::resize_file(copy, size);
    }
    return copy;
}

// The game is started before its module is loaded into it, so the module shows a moment later:
// waits up to ten seconds for a module path of `process` that `matches`, `module` in the failure.
inline void wait_until_loaded(const DummyProcess& process,
    const std::function<bool(const std::string&)>& matches, const std::string& module)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& path : platform::mapped_module_paths(static_cast<std::uint32_t>(process.pid()))) {
            if (matches(path)) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << module << " was never loaded into the stand-in game";
}

// Checks the findings in a game (`game_pid`) that has the module of `c` loaded: none for an
// allowed module, otherwise one module finding with the case's reason and a diagnostic line.
// Returns the module's path as that line names it, for the system's own check; empty for none.
inline std::string module_path_in_findings(
    const std::vector<AnticheatFinding>& findings, const ModuleCase& c, std::int64_t game_pid)
{
    if (c.reason == nullptr) {
        EXPECT_TRUE(findings.empty());
        return {};
    }
    if (findings.size() != 1U) {
        ADD_FAILURE() << findings.size() << " findings instead of one";
        return {};
    }
    EXPECT_EQ(findings[0].kind, FindingKind::module);
    EXPECT_EQ(findings[0].reason, c.reason);
    const std::string_view diagnostic = findings[0].diagnostic;
    const std::string_view prefix = "Anti-cheat: forbidden module ";
    const std::string suffix = " in gta_sa.exe (pid: " + std::to_string(game_pid) + ")\n";
    if (!diagnostic.starts_with(prefix) || !diagnostic.ends_with(suffix)
        || diagnostic.size() < prefix.size() + suffix.size()) {
        ADD_FAILURE() << "unexpected diagnostic: " << diagnostic;
        return {};
    }
    return std::string(diagnostic.substr(prefix.size(), diagnostic.size() - prefix.size() - suffix.size()));
}

} // namespace slv::test
