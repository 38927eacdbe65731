// The folder watch: after a launch, the game folder is validated again every six seconds for the
// life of the launcher; a violation ends the game and deletes the launcher's own executable.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "install/game_folder_gate.h"
#include "validate/modloader_pack.h"

namespace slv {

inline constexpr std::chrono::seconds folder_watch_interval{6};

// Starts the watch of `game_dir` on a detached thread and returns at once. The first run happens
// at once. `cache` and `gate` must live as long as the process. Throws std::system_error when no
// thread can be started.
void start_folder_watch(std::filesystem::path game_dir, ModLoaderSizeCache& cache, GameFolderGate& gate);

// What one run of the watch uses; the product's are the folder rules, kill_game_processes, the
// launcher's own path and standard output.
struct FolderWatchParts {
    std::function<Result<void>()> validate;
    std::function<void()> end_game;
    std::function<std::optional<std::filesystem::path>()> executable;
    std::function<void(const std::string& line)> write_line;
    // When set, a run is skipped while an install holds the game folder.
    GameFolderGate* folder_gate = nullptr;
};

// The product's parts for `game_dir`: the folder rules with `cache`, kill_game_processes, the
// launcher's own executable, standard output, and the launcher's gate of the game folder.
[[nodiscard]] FolderWatchParts product_folder_watch_parts(
    std::filesystem::path game_dir, ModLoaderSizeCache& cache, GameFolderGate& gate);

// One run: on a message, "Security violation (files): " + message on its own line, the game
// ended, then the executable deleted (a failure is ignored). Nothing while an install holds the
// folder: the next run sees it finished.
void folder_watch_run(const FolderWatchParts& parts);

// Runs at once and then every `interval` until `stop` is requested. Holds no lock while waiting.
void folder_watch(
    const FolderWatchParts& parts, const std::stop_token& stop, std::chrono::milliseconds interval);

} // namespace slv
