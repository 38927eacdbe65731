/*
 * Decides by name which processes belong to the game and ends them in two rounds. The first round
 * sends each match a kill request and logs it; after a pause, a second snapshot shows what is
 * still there, and that is terminated directly. The name rules are pure functions of their input,
 * and the kill function takes its snapshot source and log stream as parameters.
 */
#include "process/process_control.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "core/text.h"

namespace slv {
namespace {

// These two are compared with lowered names, so they must stay in lower case themselves.
constexpr std::string_view game_name_part = "gta_sa";
constexpr std::string_view client_name = "samp.exe";
constexpr std::string_view kill_request_prefix = "Requested kill for ";

// Time the kill requests get to take effect before the fresh snapshot.
constexpr std::chrono::milliseconds kill_request_pause{250};

} // namespace

bool is_game_process_name(std::string_view name)
{
    // A match anywhere counts, so "GTA_SA.EXE" and "my_gta_sa_copy.exe" both pass.
    return to_lower_unicode(name).find(game_name_part) != std::string::npos;
}

bool is_game_kill_target_name(std::string_view name)
{
    const std::string lower = to_lower_unicode(name);
    // The client name must match as a whole: "samp.exe" is a target, "samp-server.exe" is not.
    return lower.find(game_name_part) != std::string::npos || lower == client_name;
}

bool game_is_running(const ProcessSnapshot& snapshot)
{
    return std::ranges::any_of(
        snapshot, [](const platform::ProcessInfo& process) { return is_game_process_name(process.name); });
}

ProcessSnapshot game_kill_targets(const ProcessSnapshot& snapshot)
{
    ProcessSnapshot targets;
    for (const auto& process : snapshot) {
        if (is_game_kill_target_name(process.name)) {
            targets.push_back(process);
        }
    }
    return targets;
}

std::string kill_request_line(const platform::ProcessInfo& process)
{
    std::string line(kill_request_prefix);
    line += process.name;
    line += " (pid: ";
    line += std::to_string(process.pid);
    line += ")\n";
    return line;
}

void kill_game_processes()
{
    kill_game_processes(platform::process_snapshot, std::cerr);
}

void kill_game_processes(const ProcessSnapshotSource& snapshot, std::ostream& diagnostics)
{
    for (const auto& process : game_kill_targets(snapshot())) {
        // The outcome does not matter: the direct termination below catches what remains.
        (void)platform::kill_process(process.pid);
        // One write per line keeps lines whole when several threads end the game at once.
        const std::string line = kill_request_line(process);
        diagnostics.write(line.data(), static_cast<std::streamsize>(line.size()));
        diagnostics.flush();
    }
    // The pause is taken even when the first round found nothing, so a call lasts at least 250 ms.
    std::this_thread::sleep_for(kill_request_pause);
    // The new snapshot leaves out what has ended by now and picks up a game process that appeared
    // during the pause.
    for (const auto& process : game_kill_targets(snapshot())) {
        (void)platform::terminate_process(process.pid);
    }
}

} // namespace slv
