/*
 * Runs dummy processes under chosen file names and checks how the process snapshot names them, and
 * that both ways of killing end exactly the process asked for. The kernel keeps only 15 bytes of a
 * process name, so many cases use longer names whose rest must come from the first argument or the
 * executable's path. The kill tests take the function as a parameter, so both functions must meet
 * the same expectations.
 */
#include "platform/process_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv::platform {
namespace {

using test::DummyProcess;
using test::TempFolder;

// An empty result means the pid is not in the snapshot, which differs from being listed with an
// empty name.
std::optional<std::string> name_in_snapshot(pid_t pid)
{
    for (const auto& process : process_snapshot()) {
        if (process.pid == static_cast<std::uint32_t>(pid)) {
            return process.name;
        }
    }
    return std::nullopt;
}

char process_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may contain some itself, so the last one marks its end.
    // In "12 (a) b) Z 1" the state is two characters further on, Z. A process that is gone gives
    // an empty text and so '?'.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// `what` becomes part of the test's name, so it may hold only letters, digits and underscores.
struct NameCase {
    const char* what;
    const char* file_name;
    std::optional<std::string> argv0;
    const char* expected;
};

class SnapshotName : public testing::TestWithParam<NameCase> { };

TEST_P(SnapshotName, IsTheExecutablesFileName)
{
    TempFolder dir;
    DummyProcess dummy(dir.path(), GetParam().file_name, GetParam().argv0);
    EXPECT_EQ(name_in_snapshot(dummy.pid()), std::optional<std::string>(GetParam().expected));
}

// "exactly15bytes_" fills the kernel's 15 bytes without being cut, so it looks just like a
// shortened name and must still come back unchanged. In the Windows path case the kernel's
// "gta_sa_with_a_l" has to be matched against the part after the last backslash.
INSTANTIATE_TEST_SUITE_P(Names, SnapshotName,
    testing::Values(NameCase{"short", "gta_sa.exe", std::nullopt, "gta_sa.exe"},
        NameCase{"fifteen_bytes", "exactly15bytes_", std::nullopt, "exactly15bytes_"},
        // 20 bytes with two letters outside ASCII: the kernel keeps 15, the rest comes back.
        NameCase{"non_ascii_long", "GTA_SA_Ünïcode.EXE", std::nullopt, "GTA_SA_Ünïcode.EXE"},
        NameCase{
            "long", "a_name_well_over_fifteen_bytes.exe", std::nullopt, "a_name_well_over_fifteen_bytes.exe"},
        // Wine shows the Windows path of the program as its first argument.
        NameCase{"windows_path", "gta_sa_with_a_long_name.exe",
            std::string(R"(C:\Games\Solvane Roleplay\Game Files\gta_sa_with_a_long_name.exe)"),
            "gta_sa_with_a_long_name.exe"},
        // A first argument that does not extend the cut name leaves the executable's path.
        NameCase{
            "unrelated_argv0", "long_program_name_here", std::string("renamed"), "long_program_name_here"},
        NameCase{"spaces_and_parentheses", "Copy of (gta_sa) x.exe", std::nullopt, "Copy of (gta_sa) x.exe"}),
    [](const testing::TestParamInfo<NameCase>& param) { return std::string(param.param.what); });

TEST(ProcessSnapshot, ListsThisProgramOnceWithItsWholeName)
{
    const auto self = static_cast<std::uint32_t>(::getpid());
    int seen = 0;
    for (const auto& process : process_snapshot()) {
        EXPECT_NE(process.pid, 0U);
        if (process.pid == self) {
            ++seen;
            // At 18 characters this program's own name is cut by the kernel too, to
            // "process_list_te".
            EXPECT_EQ(process.name, "process_list_tests");
        }
    }
    EXPECT_EQ(seen, 1);
}

TEST(ProcessSnapshot, LongNameIsCompletedFromTheExecutableAfterItWasDeleted)
{
    TempFolder dir;
    // The first argument "x" does not extend the cut name, so only the executable's link can
    // complete it. Once the file is deleted, the kernel adds " (deleted)" to that link's text,
    // which must not show up in the name.
    DummyProcess dummy(dir.path(), "deleted_long_program_name", std::string("x"));
    std::filesystem::remove(dummy.executable());
    EXPECT_EQ(name_in_snapshot(dummy.pid()), std::optional<std::string>("deleted_long_program_name"));
}

TEST(ProcessSnapshot, LeavesOutAProcessThatEndedButIsNotReaped)
{
    TempFolder dir;
    DummyProcess dummy(dir.path(), "gta_sa.exe");
    ASSERT_TRUE(name_in_snapshot(dummy.pid()));
    ASSERT_TRUE(kill_process(static_cast<std::uint32_t>(dummy.pid())));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A kill returns before the process has ended, so the test waits for the zombie state.
    while (process_state(dummy.pid()) != 'Z' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Makes sure the process still has its entry in /proc, so its absence from the snapshot comes
    // from its state and not from being gone.
    ASSERT_EQ(process_state(dummy.pid()), 'Z');
    EXPECT_FALSE(name_in_snapshot(dummy.pid()));
}

using KillFunction = Result<void> (*)(std::uint32_t);

struct KillCase {
    const char* what;
    KillFunction kill;
};

class ForcedKill : public testing::TestWithParam<KillCase> { };

TEST_P(ForcedKill, EndsTheProcessWithSigkill)
{
    TempFolder dir;
    DummyProcess dummy(dir.path(), "samp.exe");
    ASSERT_TRUE(GetParam().kill(static_cast<std::uint32_t>(dummy.pid())));
    EXPECT_TRUE(dummy.ended_by_sigkill());
}

TEST_P(ForcedKill, FailsWithTheSystemsTextForAProcessThatIsGone)
{
    TempFolder dir;
    std::uint32_t gone = 0;
    {
        DummyProcess dummy(dir.path(), "samp.exe");
        gone = static_cast<std::uint32_t>(dummy.pid());
    }
    const auto result = GetParam().kill(gone);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No such process");
}

// Zero and ids beyond pid_t would reach a process group or every process; this program
// surviving the call is the check.
TEST_P(ForcedKill, RefusesIdsThatAreNoSingleProcess)
{
    // As a signed pid_t, UINT32_MAX turns into -1, which kill() takes as every process it may
    // signal, and INT_MAX + 1 turns negative as well.
    for (const std::uint32_t pid : {0U, static_cast<std::uint32_t>(INT_MAX) + 1U, UINT32_MAX}) {
        const auto result = GetParam().kill(pid);
        ASSERT_FALSE(result) << pid;
        EXPECT_EQ(result.error(), "No such process");
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, ForcedKill,
    testing::Values(
        KillCase{"kill_process", &kill_process}, KillCase{"terminate_process", &terminate_process}),
    [](const testing::TestParamInfo<KillCase>& param) { return std::string(param.param.what); });

} // namespace
} // namespace slv::platform
