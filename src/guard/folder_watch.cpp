#include "guard/folder_watch.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace slv {
namespace {

constexpr std::string_view violation_prefix = "Security violation (files): ";

// The folder rules on the folder, unless an install holds it; none when skipped. The round ends
// with the validation, so an install waits for no more than that. A run whose rules threw could
// not vouch for the folder: it counts as a violation with the exception's text; left to escape,
// the exception would end the whole launcher from this thread.
std::optional<Result<void>> validate_unless_installing(const FolderWatchParts& parts)
{
    const auto round = parts.folder_gate != nullptr ? parts.folder_gate->begin_round()
                                                    : std::optional<GameFolderGate::Round>();
    if (parts.folder_gate != nullptr && !round) {
        return std::nullopt;
    }
    try {
        return parts.validate();
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
}

} // namespace

void folder_watch_run(const FolderWatchParts& parts)
{
    const auto outcome = validate_unless_installing(parts);
    if (!outcome || *outcome) {
        return;
    }
    parts.write_line(std::string(violation_prefix) + outcome->error() + "\n");
    parts.end_game();
    if (const auto executable = parts.executable()) {
        // A launcher that breaks the rules does not start again; whether the file goes is not
        // looked at (Windows keeps a running program's file).
        (void)platform::delete_file(*executable);
    }
}

void folder_watch(
    const FolderWatchParts& parts, const std::stop_token& stop, std::chrono::milliseconds interval)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        try {
            folder_watch_run(parts);
        } catch (const std::exception&) {
            // Ending the game or writing the line failed this time; the next run tries again.
        }
        // The lock only lets a stop request cut the wait short; it is released while waiting.
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, interval, [] { return false; });
    }
}

} // namespace slv
