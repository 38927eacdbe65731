#include "platform/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_folder.h"

namespace slv::platform {
namespace {

namespace fs = std::filesystem;

// The uid of "nobody" on Debian: a player with no rights beyond what folders grant everyone.
constexpr uid_t unprivileged_id = 65534;

// Runs `check` in a child that is an ordinary player: the test program itself when it does not
// run as root, else a child that has given up root. Returns the child's exit code.
template <typename Check> int as_player(Check check)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(unprivileged_id) != 0 || ::setuid(unprivileged_id) != 0)) {
            ::_exit(99);
        }
        ::_exit(check());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

class LauncherFolderChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Open to the unprivileged player, as a home folder is to its owner.
        ::chmod(root.path().c_str(), 0777);
    }

    test::TempFolder root;
    fs::path per_user() const { return root / "share" / "SolvaneRoleplayLauncher" / "launcher"; }
};

TEST_F(LauncherFolderChoice, AWritableProgramFolderKeepsTheGameBesideTheProgram)
{
    const fs::path program = root / "unpacked";
    fs::create_directories(program);
    ::chmod(program.c_str(), 0777);
    EXPECT_TRUE(can_create_files_in(program));
    EXPECT_EQ(launcher_folder(program, per_user()), program);
    EXPECT_FALSE(fs::exists(per_user())) << "the per-user folder is only made when it is chosen";
    EXPECT_TRUE(fs::is_empty(program)) << "the probe leaves nothing behind";

    EXPECT_EQ(as_player([&] { return launcher_folder(program, per_user()) == program ? 0 : 1; }), 0);
}

TEST_F(LauncherFolderChoice, AProgramFolderThePlayerMayNotWriteSendsTheGameToThePerUserFolder)
{
    const fs::path program = root / "installed";
    fs::create_directories(program);
    ::chmod(program.c_str(), 0555);
    const int code = as_player([&] {
        if (can_create_files_in(program)) {
            return 1;
        }
        return launcher_folder(program, per_user()) == per_user() && fs::is_directory(per_user()) ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(LauncherFolderChoice, FoldersNoOneCanWriteOrThatAreMissingAreNotTheLaunchersFolder)
{
    // The kernel's process folder refuses new files even to root.
    for (const fs::path& program : {fs::path("/proc"), root / "deleted"}) {
        EXPECT_FALSE(can_create_files_in(program)) << program;
        EXPECT_EQ(launcher_folder(program, per_user()), per_user()) << program;
        EXPECT_TRUE(fs::is_directory(per_user()));
    }
}

TEST_F(LauncherFolderChoice, AProgramInstalledBelowUsrNeverKeepsTheGameThereEvenForRoot)
{
    for (const char* program : {"/usr/games", "/usr/bin", "/usr/local/bin"}) {
        EXPECT_EQ(launcher_folder(program, per_user()), per_user()) << program;
    }
    EXPECT_FALSE(fs::exists("/usr/games/Game Files"));
}

} // namespace
} // namespace slv::platform
