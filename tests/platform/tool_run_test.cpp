/*
 * Runs real command-line tools and checks what comes back: exit status, both output streams,
 * working folder and errors. A tool that ran and returned a nonzero status is still a successful
 * run; failure is kept for one that could not start or did not end in time.
 */
#include "platform/tool_run.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace slv::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunTool, KeepsBothStreamsApartAndTheExitStatus)
{
    const auto run = run_tool({"/bin/sh", "-c", "printf 'out\\0put'; printf 'err' >&2; exit 3"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_status, 3);
    // The length is given because the text contains a zero byte; without it the expected string
    // would stop at "out".
    EXPECT_EQ(run->output, std::string("out\0put", 7));
    EXPECT_EQ(run->errors, "err");
}

TEST(RunTool, PassesArgumentsAsTheyAreWithoutAShell)
{
    const std::string argument = "$(echo no); * 'quoted' \"twice\"\n";
    const auto run = run_tool({"printf", "%s", argument});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_status, 0);
    EXPECT_EQ(run->output, argument);
}

TEST(RunTool, AToolThatFillsBothStreamsEnds)
{
    // More than a pipe holds on either stream, written in turns.
    const auto run = run_tool({"/bin/sh", "-c",
        "for i in 1 2 3 4; do head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; done"});
    ASSERT_TRUE(run) << run.error();
    // Four rounds of 300000 bytes per stream. Reading one stream to its end before the other would
    // leave the tool blocked on a full pipe, and neither side would go on.
    EXPECT_EQ(run->output.size(), 1'200'000u);
    EXPECT_EQ(run->errors.size(), 1'200'000u);
}

TEST(RunTool, RunsInTheGivenFolder)
{
    test::TempFolder dir;
    ToolOptions options;
    options.working_dir = dir.path();
    const auto run = run_tool({"/bin/pwd", "-P"}, options);
    ASSERT_TRUE(run) << run.error();
    // pwd -P prints the path with links resolved, so the expected path is made canonical too.
    EXPECT_EQ(run->output, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunTool, AMissingToolOrOneThatDoesNotEndFails)
{
    const auto missing = run_tool({"slv-no-such-tool"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    ToolOptions options;
    options.limit = 200ms;
    const auto started = std::chrono::steady_clock::now();
    const auto endless = run_tool({"sleep", "30"}, options);
    EXPECT_FALSE(endless);
    // Far below the 30 seconds of the sleep, so the run was cut short by its limit, with ample
    // room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

} // namespace
} // namespace slv::platform
