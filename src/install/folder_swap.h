// Putting a complete new game folder in the place of the installed one, and, after a crash,
// finishing or undoing a swap that was cut short. The new folder is built beside the game folder
// under a name of the launcher's own and only ever swapped in complete, so whichever names are
// left tell how far a swap got. Runs on the thread of the package update.
#pragma once

#include <filesystem>
#include <functional>

#include "core/result.h"

namespace slv {

namespace fs = std::filesystem;

struct FolderSwapPaths {
    fs::path game; // "Game Files"
    fs::path built; // the complete new folder, beside it
    fs::path aside; // the installed folder between the two renames
};

// Renames a file or folder, replacing a file at the target.
using MoveFolder = std::function<Result<void>(const fs::path& from, const fs::path& to)>;

// The installed folder aside and the new one in its place. The set-aside folder stays for the
// caller to delete once the new one is recorded as installed, so that a crash while it is deleted
// leaves a recorded game folder (recover_interrupted_swap deletes the rest). When the second
// rename fails the first is undone, and the new folder stays for the caller. A missing new folder
// (a package without entries) leaves no game folder.
[[nodiscard]] Result<void> swap_in_built_folder(const FolderSwapPaths& paths, const MoveFolder& move);
[[nodiscard]] Result<void> swap_in_built_folder(const FolderSwapPaths& paths);

// Brings the names back to one complete game folder after a swap was cut short: with the
// installed folder aside and no game folder, the new one (complete, as only a complete one is
// swapped) goes in, or, when it is missing or cannot be moved, the installed one comes back; a
// folder left aside beside a game folder is deleted, and so is an unfinished new one. Quiet: what
// cannot be done waits for the next call.
void recover_interrupted_swap(const FolderSwapPaths& paths);

} // namespace slv
