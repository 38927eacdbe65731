#include "guard/anticheat.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/text.h"
#include "platform/process_inspect.h"
#include "validate/asi_plugins.h"

namespace slv {
namespace {

// Player texts, in the launcher's Malay.
constexpr std::string_view program_message_start = "Program '";
constexpr std::string_view program_message_end
    = "' tidak dibenarkan. Tutup program tersebut sebelum bermain.";
constexpr std::string_view tracer_message
    = "Debugger dikesan pada GTA SA. Tutup debugger tersebut sebelum bermain.";
constexpr std::string_view module_message_start = "Modul '";
constexpr std::string_view module_message_end = "' tidak dibenarkan dalam GTA SA.";

constexpr std::string_view diagnostic_prefix = "Anti-cheat: ";

// The tracer id that stands for "a debugger, but the system does not say which".
constexpr std::uint32_t unknown_tracer = 0;
constexpr std::string_view unknown_tracer_name = "unknown debugger";

struct ForbiddenModule {
    std::string_view name; // lower-case file name
    std::string_view reason;
};

// Modules that only cheats load into the game: SA-MP cheat plugins and the helper libraries
// memory tools inject to debug, hook or slow down time.
constexpr std::array forbidden_modules{
    ForbiddenModule{"sampfuncs.asi", "SAMPFUNCS"},
    ForbiddenModule{"moonloader.asi", "MoonLoader"},
    ForbiddenModule{"s0beit.dll", "s0beit cheat menu"},
    ForbiddenModule{"sobeit.dll", "s0beit cheat menu"},
    ForbiddenModule{"speedhack-i386.dll", "Cheat Engine speed hack"},
    ForbiddenModule{"speedhack-x86_64.dll", "Cheat Engine speed hack"},
    ForbiddenModule{"vehdebug-i386.dll", "Cheat Engine debugger"},
    ForbiddenModule{"vehdebug-x86_64.dll", "Cheat Engine debugger"},
    ForbiddenModule{"allochook-i386.dll", "Cheat Engine hook"},
    ForbiddenModule{"allochook-x86_64.dll", "Cheat Engine hook"},
    ForbiddenModule{"luaclient-i386.dll", "Cheat Engine hook"},
    ForbiddenModule{"luaclient-x86_64.dll", "Cheat Engine hook"},
    ForbiddenModule{"frida-agent.dll", "Frida instrumentation"},
    ForbiddenModule{"frida-agent-32.so", "Frida instrumentation"},
    ForbiddenModule{"frida-agent-64.so", "Frida instrumentation"},
    ForbiddenModule{"frida-gadget.so", "Frida instrumentation"},
};

// The system's separators: Windows takes both slashes, Linux only the forward one (a backslash
// is an ordinary character in a Linux file name).
constexpr std::string_view path_separators
    = std::filesystem::path::preferred_separator == '/' ? std::string_view("/") : std::string_view("/\\");

std::string file_name_of(std::string_view path)
{
    const auto separator = path.find_last_of(path_separators);
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

std::string pid_text(std::uint32_t pid)
{
    return " (pid: " + std::to_string(pid) + ")";
}

std::string name_of(const ProcessSnapshot& snapshot, std::uint32_t pid)
{
    const auto found = std::ranges::find(snapshot, pid, &platform::ProcessInfo::pid);
    return found == snapshot.end() ? "pid " + std::to_string(pid) : found->name;
}

AnticheatFinding program_finding(const platform::ProcessInfo& process, const ForbiddenTool& tool)
{
    return {FindingKind::program, "program:" + std::string(tool.name),
        std::string(tool.reason) + " (" + process.name + ")",
        std::string(diagnostic_prefix) + "forbidden program " + process.name + pid_text(process.pid) + "\n",
        std::string(program_message_start) + process.name + std::string(program_message_end), std::nullopt};
}

std::optional<AnticheatFinding> tracer_finding(
    const ProcessSnapshot& snapshot, const platform::ProcessInfo& game)
{
    const auto tracer = platform::tracer_of(game.pid);
    if (!tracer) {
        return std::nullopt;
    }
    // Windows tells that a debugger is attached but not which process it is, and says 0; such a
    // debugger has no name to show and no id to end it by (ending the game detaches it).
    const bool known = *tracer != unknown_tracer;
    // Wine's server traces its programs for moments at a time to read or change their threads;
    // that is no debugger. It is known by the program file it runs, never by its name.
    if (known && platform::runs_system_wine_server(*tracer)) {
        return std::nullopt;
    }
    const std::string tracer_name = known ? name_of(snapshot, *tracer) : std::string(unknown_tracer_name);
    const std::string lower = to_lower_unicode(tracer_name);
    return AnticheatFinding{FindingKind::tracer, "tracer:" + lower,
        "Debugger attached to the game (" + tracer_name + ")",
        std::string(diagnostic_prefix) + tracer_name + (known ? pid_text(*tracer) : std::string()) + " is tracing "
            + game.name + pid_text(game.pid) + "\n",
        std::string(tracer_message), known ? std::optional<std::uint32_t>(*tracer) : std::nullopt};
}

std::optional<AnticheatFinding> module_finding(
    const std::string& path, const platform::ProcessInfo& game, const AsiAllowed& asi_allowed)
{
    const std::string name = file_name_of(path);
    const std::string lower = to_lower_unicode(name);
    std::string reason;
    const auto known = std::ranges::find(forbidden_modules, std::string_view(lower), &ForbiddenModule::name);
    if (known != forbidden_modules.end()) {
        reason = std::string(known->reason) + " (" + name + ")";
    } else if (lower.ends_with(".asi") && !asi_allowed(path)) {
        reason = "Unlisted ASI plugin (" + name + ")";
    } else {
        return std::nullopt;
    }
    return AnticheatFinding{FindingKind::module, "module:" + lower, std::move(reason),
        std::string(diagnostic_prefix) + "forbidden module " + path + " in " + game.name + pid_text(game.pid)
            + "\n",
        std::string(module_message_start) + name + std::string(module_message_end), std::nullopt};
}

void add_once(std::vector<AnticheatFinding>& findings, AnticheatFinding finding)
{
    if (std::ranges::find(findings, finding.key, &AnticheatFinding::key) == findings.end()) {
        findings.push_back(std::move(finding));
    }
}

void write_line(const AnticheatResponse& response, const std::string& line)
{
    std::ostream& out = response.diagnostics != nullptr ? *response.diagnostics : std::cerr;
    // One write keeps the line whole beside other threads' lines.
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

// Ends what the findings warrant: tracers by id, forbidden programs by name, then the game.
void respond(const std::vector<AnticheatFinding>& findings, const AnticheatResponse& response)
{
    bool programs = false;
    for (const auto& finding : findings) {
        programs = programs || finding.kind == FindingKind::program;
        if (finding.process_to_end) {
            response.end_process(*finding.process_to_end);
        }
    }
    if (programs) {
        response.end_cheat_tools();
    }
    response.end_game();
}

} // namespace

bool asi_plugin_listed(std::string_view path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(std::filesystem::path(path), error);
    return !error && is_listed_asi_plugin(file_name_of(path), size);
}

std::vector<AnticheatFinding> anticheat_findings(
    const ProcessSnapshot& snapshot, const AsiAllowed& asi_allowed)
{
    std::vector<AnticheatFinding> findings;
    for (const auto& process : snapshot) {
        if (const ForbiddenTool* tool = forbidden_tool_named(process.name)) {
            add_once(findings, program_finding(process, *tool));
        }
    }
    for (const auto& game : game_kill_targets(snapshot)) {
        if (auto finding = tracer_finding(snapshot, game)) {
            add_once(findings, std::move(*finding));
        }
        for (const auto& path : platform::mapped_module_paths(game.pid)) {
            if (auto finding = module_finding(path, game, asi_allowed)) {
                add_once(findings, std::move(*finding));
            }
        }
    }
    return findings;
}

Result<void> anticheat_first_test(const ProcessSnapshot& snapshot)
{
    for (const auto& process : snapshot) {
        if (const ForbiddenTool* tool = forbidden_tool_named(process.name)) {
            return fail(program_finding(process, *tool).message);
        }
    }
    return {};
}

Result<void> anticheat_prelaunch_scan(
    const ProcessSnapshot& snapshot, std::string_view ucp, std::string_view hwid, const CheatAlert& alert)
{
    return anticheat_prelaunch_scan(snapshot, ucp, hwid, alert, AnticheatResponse{});
}

Result<void> anticheat_prelaunch_scan(const ProcessSnapshot& snapshot, std::string_view ucp,
    std::string_view hwid, const CheatAlert& alert, const AnticheatResponse& response)
{
    const auto findings = anticheat_findings(snapshot, response.asi_allowed);
    if (findings.empty()) {
        return {};
    }
    for (const auto& finding : findings) {
        write_line(response, finding.diagnostic);
        alert(ucp, hwid, finding.reason);
    }
    respond(findings, response);
    return fail(findings.front().message);
}

AnticheatWatch::AnticheatWatch(
    std::string ucp, std::string hwid, CheatAlert alert, AnticheatResponse response)
    : m_ucp(std::move(ucp))
    , m_hwid(std::move(hwid))
    , m_alert(std::move(alert))
    , m_response(std::move(response))
{
}

void AnticheatWatch::check(const ProcessSnapshot& snapshot)
{
    if (!game_is_running(snapshot)) {
        // The game session is over: the next one reports afresh.
        m_reported.clear();
        return;
    }
    const auto findings = findings_unless_installing(snapshot);
    if (findings.empty()) {
        return;
    }
    for (const auto& finding : findings) {
        if (m_reported.insert(finding.key).second) {
            write_line(m_response, finding.diagnostic);
            m_alert(m_ucp, m_hwid, finding.reason);
        }
    }
    // A game that survived the last attempt is ended again, without another alert.
    respond(findings, m_response);
}

std::vector<AnticheatFinding> AnticheatWatch::findings_unless_installing(const ProcessSnapshot& snapshot) const
{
    if (m_response.folder_gate == nullptr) {
        return anticheat_findings(snapshot, m_response.asi_allowed);
    }
    // A plugin's file may be half-way through an install; its check waits for the next round,
    // and the round ends before anything is alerted or ended.
    const auto round = m_response.folder_gate->begin_round();
    if (!round) {
        return anticheat_findings(snapshot, [](std::string_view) { return true; });
    }
    return anticheat_findings(snapshot, m_response.asi_allowed);
}

void AnticheatWatch::run(
    const std::stop_token& stop, std::chrono::milliseconds interval, const ProcessSnapshotSource& snapshot)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        try {
            check(snapshot());
        } catch (const std::exception&) {
            // A round that failed inside (a process gone mid-read, memory short) is skipped;
            // escaping, the exception would end the launcher from this thread.
        }
        // The lock is released while waiting; it only lets the stop request wake the wait.
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, interval, [] { return false; });
    }
}

void start_anticheat_guard(std::string ucp, std::string hwid, CheatAlert alert, GameFolderGate& gate)
{
    AnticheatResponse response;
    response.folder_gate = &gate;
    std::thread([watch = AnticheatWatch(
                     std::move(ucp), std::move(hwid), std::move(alert), std::move(response))]() mutable {
        watch.run(std::stop_token{}, anticheat_interval, platform::process_snapshot);
    }).detach();
}

} // namespace slv
