// The anti-cheat check around a launch and the anti-cheat watch while the game runs: forbidden
// programs, a tracer on the game, forbidden modules inside it.
#pragma once

#include <string>
#include <string_view>

#include "alert/cheat_alert.h"
#include "core/result.h"
#include "process/process_control.h"

namespace slv {

// The launch's first test on a snapshot: a message when a forbidden program runs. Sends no alert
// and ends nothing.
[[nodiscard]] Result<void> anticheat_first_test(const ProcessSnapshot& snapshot);

// The pre-launch scan on a fresh snapshot: on a finding it alerts (ucp, hwid, reason), ends what
// the finding warrants, and returns the message that refuses the launch.
[[nodiscard]] Result<void> anticheat_prelaunch_scan(const ProcessSnapshot& snapshot, std::string_view ucp,
                                                    std::string_view hwid, const CheatAlert& alert);

// Starts the anti-cheat watch on a detached thread and returns at once: idle while no game
// process runs, then about one check a second, for the life of the process. Throws
// std::system_error when no thread can be started.
void start_anticheat_guard(std::string ucp, std::string hwid, CheatAlert alert);

} // namespace slv
