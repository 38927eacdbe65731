// The product's folder watch: the folder rules, the real process control and the launcher's own
// file. Kept apart from the loop so that programs which only run the loop need no folder rules.
#include <iostream>
#include <thread>

#include "guard/folder_watch.h"
#include "platform/paths.h"
#include "process/process_control.h"
#include "validate/folder_policy.h"

namespace slv {
namespace {

void write_to_standard_output(const std::string& line)
{
    // One write keeps the line whole beside other watches' lines.
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

} // namespace

FolderWatchParts product_folder_watch_parts(
    std::filesystem::path game_dir, ModLoaderSizeCache& cache, GameFolderGate& gate)
{
    return {
        [game_dir = std::move(game_dir), &cache] { return validate_game_folder(game_dir, cache); },
        [] { kill_game_processes(); },
        [] { return platform::executable_path(); },
        write_to_standard_output,
        &gate,
    };
}

void start_folder_watch(std::filesystem::path game_dir, ModLoaderSizeCache& cache, GameFolderGate& gate)
{
    FolderWatchParts parts = product_folder_watch_parts(std::move(game_dir), cache, gate);
    std::thread([parts = std::move(parts)] {
        folder_watch(parts, std::stop_token{}, folder_watch_interval);
    }).detach();
}

} // namespace slv
