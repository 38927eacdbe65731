/*
 * Forks, hardens the child and lets it inspect its own core limit and dumpable flag, then reads
 * both answers from its exit code. Each answer has its own bit, so 3 means both checks failed and
 * the parent can report them separately.
 */
#include "platform/process_hardening.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace slv::platform {
namespace {

// Hardened in a child, so the test program itself stays as it is.
TEST(HardenProcess, LeavesTheProcessNotDumpableWithoutCoreFiles)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        harden_process();
        rlimit core{};
        // Both limits must be zero: with only the soft one at zero, the process could raise it
        // again up to the hard one.
        const bool no_core = ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
        const bool not_dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
        ::_exit((no_core ? 0 : 1) | (not_dumpable ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a core limit remains";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the process is still dumpable";
}

} // namespace
} // namespace slv::platform
