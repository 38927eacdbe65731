#include "guard/game_running_monitor.h"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace slv {

void game_running_monitor(EventSink& app)
{
    game_running_monitor(app, std::stop_token{});
}

void game_running_monitor(EventSink& app, const std::stop_token& stop, std::chrono::milliseconds interval)
{
    game_running_monitor(app, stop, interval, platform::process_snapshot);
}

void game_running_monitor(EventSink& app, const std::stop_token& stop, std::chrono::milliseconds interval,
    const ProcessSnapshotSource& snapshot)
{
    // The page starts out assuming the game is not running, so only a change is news.
    bool reported_running = false;
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        bool running = reported_running;
        try {
            running = game_is_running(snapshot());
        } catch (const std::exception&) {
            // No snapshot this time (memory short): the last state stands until the next poll.
        }
        if (running != reported_running) {
            // A sink that cannot deliver must not end the watch; the state counts as reported.
            try {
                emit_gta_running(app, running);
            } catch (...) {
            }
            reported_running = running;
        }
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, interval, [] { return false; });
    }
}

} // namespace slv
