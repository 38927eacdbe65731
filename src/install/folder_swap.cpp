#include "install/folder_swap.h"

#include "platform/files.h"

namespace slv {

Result<void> swap_in_built_folder(const FolderSwapPaths& paths, const MoveFolder& move)
{
    // A built folder that is gone (another process took it) is no reason to lose the game.
    if (platform::own_kind(paths.built) != platform::OwnKind::folder) {
        return fail("The new game folder is missing, so the installed game was left as it was.");
    }
    const bool installed = platform::path_exists(paths.game);
    if (installed) {
        if (auto moved = move(paths.game, paths.aside); !moved) {
            return moved;
        }
    }
    if (auto moved = move(paths.built, paths.game); !moved) {
        if (installed) {
            (void)move(paths.aside, paths.game);
        }
        return moved;
    }
    return {};
}

Result<void> swap_in_built_folder(const FolderSwapPaths& paths)
{
    return swap_in_built_folder(paths, platform::move_replace);
}

void recover_interrupted_swap(const FolderSwapPaths& paths)
{
    if (platform::path_exists(paths.aside) && !platform::path_exists(paths.game)) {
        const bool finished
            = platform::path_exists(paths.built) && platform::move_replace(paths.built, paths.game).has_value();
        if (!finished && !platform::move_replace(paths.aside, paths.game)) {
            return; // both stay where they are for the next call
        }
    }
    (void)platform::remove_tree(paths.aside);
    (void)platform::remove_tree(paths.built);
}

} // namespace slv
