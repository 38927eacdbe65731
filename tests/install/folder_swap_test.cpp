#include "install/folder_swap.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "platform/files.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

// What stands under each of the three names: the content of its one file "marker.txt", or
// "<missing>".
std::map<std::string, std::string> names(const FolderSwapPaths& paths)
{
    std::map<std::string, std::string> found;
    for (const auto& [key, path] : {std::pair{"game", paths.game}, {"built", paths.built}, {"aside", paths.aside}}) {
        found[key] = fs::exists(path) ? test::read_file(path / "marker.txt") : "<missing>";
    }
    return found;
}

class FolderSwapTest : public ::testing::Test {
protected:
    void folder(const fs::path& path, std::string_view marker) { test::write_file(path / "marker.txt", marker); }

    test::TempFolder root;
    FolderSwapPaths paths{root / "Game Files", root / "Game Files.slv-new", root / "Game Files.slv-old"};
};

// The installed folder stays aside until the caller has recorded the new one.
TEST_F(FolderSwapTest, TheBuiltFolderTakesTheGamesPlace)
{
    folder(paths.game, "installed");
    folder(paths.built, "new");
    ASSERT_TRUE(swap_in_built_folder(paths));
    EXPECT_EQ(names(paths),
        (std::map<std::string, std::string>{
            {"game", "new"}, {"built", "<missing>"}, {"aside", "installed"}}));
}

// Another process took the built folder away (or never made one): the installed game stays.
TEST_F(FolderSwapTest, AMissingBuiltFolderLeavesTheGame)
{
    folder(paths.game, "installed");
    const auto result = swap_in_built_folder(paths);
    ASSERT_FALSE(result);
    EXPECT_EQ(names(paths), (std::map<std::string, std::string>{
                                {"game", "installed"}, {"built", "<missing>"}, {"aside", "<missing>"}}));
}

// The second rename fails (a file system may refuse it; here the test makes it fail): the installed folder
// goes back to its name, and the built one is left for the caller to delete.
TEST_F(FolderSwapTest, ASecondRenameThatFailsIsUndone)
{
    folder(paths.game, "installed");
    folder(paths.built, "new");
    int moves = 0;
    const auto result = swap_in_built_folder(paths, [&](const fs::path& from, const fs::path& to) -> Result<void> {
        if (++moves == 2) {
            return fail(std::string("the second rename failed"));
        }
        return platform::move_replace(from, to);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the second rename failed");
    EXPECT_EQ(moves, 3);
    EXPECT_EQ(names(paths), (std::map<std::string, std::string>{
                                {"game", "installed"}, {"built", "new"}, {"aside", "<missing>"}}));
}

// Whatever a crash left, one complete game folder comes out: the swap finished where the new
// folder is complete and the installed one already aside, undone where only the installed one
// is left, and anything unfinished deleted.
TEST_F(FolderSwapTest, AnInterruptedSwapIsFinishedOrUndone)
{
    struct Case {
        const char* name;
        const char* game;
        const char* built;
        const char* aside;
        const char* result; // the game folder's afterwards
    };
    const Case cases[] = {
        {"between the two renames: finished", nullptr, "new", "installed", "new"},
        {"before the installed folder was deleted: finished", "new", nullptr, "installed", "new"},
        {"inside an undo: undone", nullptr, nullptr, "installed", "installed"},
        {"while the new folder was built", "installed", "partial", nullptr, "installed"},
        {"while a first install was built", nullptr, "partial", nullptr, nullptr},
        {"nothing interrupted", "installed", nullptr, nullptr, "installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [path, marker] : {std::pair{paths.game, c.game}, {paths.built, c.built}, {paths.aside, c.aside}}) {
            fs::remove_all(path);
            if (marker != nullptr) {
                folder(path, marker);
            }
        }
        recover_interrupted_swap(paths);
        EXPECT_EQ(names(paths), (std::map<std::string, std::string>{{"game", c.result ? c.result : "<missing>"},
                                    {"built", "<missing>"}, {"aside", "<missing>"}}));
    }
}

} // namespace
} // namespace slv
