/*
 * Exercises the launcher's folder layout, the saved name and the move from older layouts, all on
 * real files under a temporary root. The fixture gives each test its own root, and tests put files
 * in place, call the function and then look at the disk. Several tests have a function fail on
 * purpose: such failures must stay silent, so an escaping exception is what would fail them. The
 * last test alone uses the real system folders.
 */
#include "storage/launcher_folders.h"
#include "storage/saved_ucp.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using test::read_file;
using test::write_file;

class LauncherFoldersTest : public ::testing::Test {
protected:
    // Must stay declared before folders, whose initializer uses it; members are initialized in
    // declaration order.
    test::TempFolder root;
    // The roots are, in order, the launcher's folder, the application data folder and the
    // temporary folder.
    LauncherFolders folders{root / "launcher", root / "appdata", root / "tmp"};

    fs::path data(std::string_view name) const { return root / "appdata" / data_folder_name / name; }
    fs::path launcher(std::string_view name) const { return root / "launcher" / name; }
};

TEST_F(LauncherFoldersTest, PathsAreFormedFromTheRoots)
{
    EXPECT_EQ(folders.game_dir(), launcher("Game Files"));
    EXPECT_EQ(folders.saved_ucp_file(), data("saved_ucp.cfg"));
    EXPECT_EQ(folders.installed_version_file(), data("gta_installed_version.cfg"));
    // Nothing in this test creates the folder, so building the object or asking for its paths must
    // have done so. The name is spelled out here to catch a change of data_folder_name, which the
    // helper would follow unnoticed.
    EXPECT_TRUE(fs::is_directory(root / "appdata" / "SolvaneRoleplayLauncher"));

    // Without an application data root, the data folder moves under the temporary root.
    const LauncherFolders no_app_data(root / "launcher", std::nullopt, root / "tmp");
    EXPECT_EQ(no_app_data.data_dir(), root / "tmp" / "SolvaneRoleplayLauncher");
}

TEST_F(LauncherFoldersTest, SavedUcpReadsTheTrimmedNameOrNothing)
{
    struct Case {
        const char* content; // nullptr: no file
        std::optional<std::string> expected;
    };
    // Trimming covers Unicode spaces as well as ASCII ones. A name that is blank after trimming or
    // isn't valid UTF-8 counts as no name.
    const Case cases[] = {
        {"  Player_One\r\n", "Player_One"},
        {"\u00A0\u3000Nama_Saya\u0085", "Nama_Saya"},
        {" \t\r\n\u3000", std::nullopt},
        {"bad\xFFname", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears the previous row's file; without this the nullptr row would read old content.
        fs::remove(data("saved_ucp.cfg"));
        if (c.content != nullptr) {
            write_file(data("saved_ucp.cfg"), c.content);
        }
        EXPECT_EQ(get_saved_ucp(folders), c.expected) << (c.content ? c.content : "(no file)");
    }

    fs::remove(data("saved_ucp.cfg"));
    // A folder now stands where the file should be, so reading fails for a reason other than
    // absence.
    fs::create_directories(data("saved_ucp.cfg"));
    EXPECT_EQ(get_saved_ucp(folders), std::nullopt);
}

TEST_F(LauncherFoldersTest, SaveUcpWritesTheBareNameAndReplacesTheOld)
{
    // The longer name goes first, so that writing "Ali" over it without truncating would leave a
    // visible tail.
    save_ucp(folders, "A_Very_Long_Previous_Name");
    save_ucp(folders, "Ali");
    // Reads the raw bytes, since get_saved_ucp trims and would hide an added line break.
    EXPECT_EQ(read_file(data("saved_ucp.cfg")), "Ali");
    EXPECT_EQ(get_saved_ucp(folders), "Ali");
}

TEST_F(LauncherFoldersTest, SaveUcpIsQuietWhenItCannotWrite)
{
    // The folder inside keeps saved_ucp.cfg from being empty, so it can be neither opened as a
    // file nor replaced by a simple remove or rename.
    fs::create_directories(data("saved_ucp.cfg") / "blocker");
    save_ucp(folders, "Ali");
    EXPECT_TRUE(fs::is_directory(data("saved_ucp.cfg")));
}

TEST_F(LauncherFoldersTest, VersionMigration)
{
    struct Case {
        const char* old_version; // content of version.cfg
        const char* installed; // nullptr: no installed-version file before
        std::optional<std::string> expected; // installed-version file afterwards
    };
    // An installed version already on disk wins: old "1.0.0" with installed "2.0.0" stays "2.0.0".
    // Otherwise the old text is carried over trimmed, unless it isn't valid UTF-8.
    const Case cases[] = {
        {"1.0.0\r\n", nullptr, "1.0.0"},
        {"\u00A01.0.0 ", nullptr, "1.0.0"},
        {"1.0.0", "2.0.0", "2.0.0"},
        {"bad\xFF", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(data("gta_installed_version.cfg"));
        write_file(launcher("version.cfg"), c.old_version);
        if (c.installed != nullptr) {
            write_file(data("gta_installed_version.cfg"), c.installed);
        }
        prepare_launcher_folders(folders);
        // The old file goes in every row, even when its content was not carried over.
        EXPECT_FALSE(fs::exists(launcher("version.cfg")));
        if (c.expected) {
            EXPECT_EQ(read_file(data("gta_installed_version.cfg")), *c.expected);
        } else {
            EXPECT_FALSE(fs::exists(data("gta_installed_version.cfg")));
        }
    }
}

// The steps share one folder tree and build on each other, so their order matters: the game folder
// made by the first is the existing one in the second.
TEST_F(LauncherFoldersTest, GameFolderMigration)
{
    // Only the old folder: it becomes the game folder, content and all.
    write_file(launcher("GTASA") / "models" / "gta3.img", "img");
    prepare_launcher_folders(folders);
    EXPECT_FALSE(fs::exists(launcher("GTASA")));
    EXPECT_EQ(read_file(launcher("Game Files") / "models" / "gta3.img"), "img");

    // Both: the old one goes, the new one is untouched.
    write_file(launcher("GTASA") / "old.txt", "old");
    prepare_launcher_folders(folders);
    EXPECT_FALSE(fs::exists(launcher("GTASA")));
    EXPECT_EQ(read_file(launcher("Game Files") / "models" / "gta3.img"), "img");
    // Shows that the old folder is dropped, not merged into the new one.
    EXPECT_FALSE(fs::exists(launcher("Game Files") / "old.txt"));

    // Only the new one, then neither: nothing changes.
    prepare_launcher_folders(folders);
    EXPECT_EQ(read_file(launcher("Game Files") / "models" / "gta3.img"), "img");
    fs::remove_all(launcher("Game Files"));
    prepare_launcher_folders(folders);
    EXPECT_FALSE(fs::exists(launcher("Game Files")));
}

TEST_F(LauncherFoldersTest, MigrationIsQuietWhenNothingCanBeDone)
{
    // A launcher folder that does not exist and a data root that is a file.
    write_file(root / "appdata-file", "x");
    // Both data roots are the same regular file, so falling back to the temporary root can't yield
    // a data folder either.
    const LauncherFolders broken(root / "missing", root / "appdata-file", root / "appdata-file");
    prepare_launcher_folders(broken);
    EXPECT_EQ(get_saved_ucp(broken), std::nullopt);
    // Has no check after it: returning without an exception is the whole expectation.
    save_ucp(broken, "Ali");
}

// The test program lies in the build folder, which the player may write: the launcher's folder
// stays beside the program, as for a build or an unpacked copy.
TEST(LauncherFoldersFromSystem, ARunFromAWritableFolderKeepsTheFolderBesideTheProgram)
{
    const auto program = platform::executable_path();
    ASSERT_TRUE(program);
    EXPECT_EQ(LauncherFolders::from_system().launcher_dir(), program->parent_path());
}

} // namespace
} // namespace slv
