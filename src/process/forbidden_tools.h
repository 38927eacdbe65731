// Programs a player may not run beside the game: memory scanners, debuggers, tracers, injectors
// and cheat front-ends, for Windows and for Linux players running the game under Wine. Ending
// them by process id. Any thread may call any of these at the same time.
#pragma once

#include <span>
#include <string_view>

#include "process/process_control.h"

namespace slv {

struct ForbiddenTool {
    std::string_view name; // the process name, lower case
    std::string_view reason; // the short text an alert carries
};

// The whole table, for tools and tests.
[[nodiscard]] std::span<const ForbiddenTool> forbidden_tools();

// The table entry for a process name (compared after full Unicode lower-casing), or none.
[[nodiscard]] const ForbiddenTool* forbidden_tool_named(std::string_view process_name);

// The processes of the snapshot that are forbidden tools, in snapshot order.
[[nodiscard]] ProcessSnapshot forbidden_tool_processes(const ProcessSnapshot& snapshot);

// Ends every forbidden tool of one snapshot: kill request, 150 ms, direct termination. Returns at
// once, without the pause, when none runs. Writes nothing.
void kill_cheat_tools();

// The same over snapshots from `snapshot`.
void kill_cheat_tools(const ProcessSnapshotSource& snapshot);

} // namespace slv
