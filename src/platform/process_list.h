// The running processes as the system lists them, and ending one by force. The launcher finds
// the game by process name, so these two services are all it needs from the process table.
// Both may be called from any thread; they share no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace slv::platform {

struct ProcessInfo {
    std::uint32_t pid = 0;
    // The executable's file name as the system reports it ("gta_sa.exe"), not lower-cased.
    // Windows programs running under Wine carry their .exe names.
    std::string name;
};

// The processes running now, in the system's order. Processes that have ended but are not yet
// reaped are left out: they run no more. An entry that vanishes while it is read is skipped.
[[nodiscard]] std::vector<ProcessInfo> process_snapshot();

// The kill request: asks the system to end the process at once (SIGKILL on Linux, the forced
// task-kill tool on Windows). Fails with the system's text when the request is refused.
[[nodiscard]] Result<void> kill_process(std::uint32_t pid);

// Direct termination, the second and last means of ending a process (SIGKILL on Linux,
// TerminateProcess with exit code 1 on Windows). Fails when the process cannot be opened or
// signalled.
[[nodiscard]] Result<void> terminate_process(std::uint32_t pid);

} // namespace slv::platform
