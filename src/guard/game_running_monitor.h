// Tells the launcher page whether the game is running, so the page can pause its video while
// it runs. Looks at the running processes only: a game started outside the launcher counts.
// Runs on its own thread; it shares nothing but the event sink, which is safe from any thread.
#pragma once

#include <chrono>
#include <stop_token>

#include "core/events.h"
#include "process/process_control.h"

namespace slv {

// Checks the process list at once and then once a second, and emits `gta_running` to `app`
// whenever the answer changes (the first answer counts as a change only when it is true).
// Never returns: start it on a detached thread.
void game_running_monitor(EventSink& app);

// The same loop, ending soon after `stop` is requested.
void game_running_monitor(EventSink& app, const std::stop_token& stop,
    std::chrono::milliseconds interval = std::chrono::seconds(1));

// The same loop over snapshots from `snapshot`.
void game_running_monitor(EventSink& app, const std::stop_token& stop, std::chrono::milliseconds interval,
    const ProcessSnapshotSource& snapshot);

} // namespace slv
