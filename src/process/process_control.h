// Ending the game by process name, so that a game started outside the launcher ends too, and
// the rules that tell game processes apart. The rules work on a snapshot (plain data); only
// kill_game_processes touches the system. Any thread may call any of these at the same time.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_list.h"

namespace slv {

using ProcessSnapshot = std::vector<platform::ProcessInfo>;

// Where a fresh snapshot comes from; platform::process_snapshot in the product.
using ProcessSnapshotSource = std::function<ProcessSnapshot()>;

// The game rule: the name, lower-cased with full Unicode case mapping, contains "gta_sa".
[[nodiscard]] bool is_game_process_name(std::string_view name);

// The kill rule: the game rule, or the lower-cased name is exactly "samp.exe".
[[nodiscard]] bool is_game_kill_target_name(std::string_view name);

// True when at least one process of the snapshot follows the game rule.
[[nodiscard]] bool game_is_running(const ProcessSnapshot& snapshot);

// The processes of the snapshot that follow the kill rule, in snapshot order.
[[nodiscard]] ProcessSnapshot game_kill_targets(const ProcessSnapshot& snapshot);

// "Requested kill for <name> (pid: <id>)" plus a line feed; the name as reported.
[[nodiscard]] std::string kill_request_line(const platform::ProcessInfo& process);

// Sends every game process the kill request and writes its line to standard error, pauses
// 250 ms, then terminates directly whatever follows the kill rule in a fresh snapshot. Reports
// nothing to the caller; a process that is gone or cannot be ended is passed over.
void kill_game_processes();

// The same with the snapshot source and the diagnostic stream given, so that a caller can
// confine it to the processes it owns.
void kill_game_processes(const ProcessSnapshotSource& snapshot, std::ostream& diagnostics);

} // namespace slv
