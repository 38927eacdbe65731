// The folder watch: after a launch, the game folder is validated again every six seconds for the
// life of the launcher; a violation ends the game and deletes the launcher's own executable.
#pragma once

#include <chrono>
#include <filesystem>

#include "validate/modloader_pack.h"

namespace slv {

inline constexpr std::chrono::seconds folder_watch_interval{6};

// Starts the watch of `game_dir` on a detached thread and returns at once. The first run happens
// at once. `cache` must live as long as the process. Throws std::system_error when no thread can
// be started.
void start_folder_watch(std::filesystem::path game_dir, ModLoaderSizeCache& cache);

} // namespace slv
