/*
 * Checks a table of forbidden process names, the look-up by process name, and the routine that
 * ends the processes it matches. The table and the look-up are tested as plain data. The ending is
 * tested on real child processes, through a snapshot source limited to this test's own children,
 * so other programs on the machine stay out of reach.
 */
#include "process/forbidden_tools.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/text.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using test::DummyProcess;
using test::TempFolder;

// Process names are lower-cased before the look-up, so an entry with a capital never matches.
TEST(ForbiddenTools, TableHoldsUniqueLowerCaseNamesWithReasons)
{
    // Holds views, not copies, so they are good only as long as the table's names are.
    std::set<std::string_view> names;
    for (const auto& tool : forbidden_tools()) {
        EXPECT_EQ(to_lower_unicode(tool.name), tool.name);
        EXPECT_FALSE(tool.reason.empty()) << tool.name;
        // insert() reports false in `second` when the name is already there, so a duplicate entry
        // fails here.
        EXPECT_TRUE(names.insert(tool.name).second) << tool.name;
    }
}

struct NameCase {
    const char* process_name;
    const char* reason; // nullptr: not forbidden
};

void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.process_name;
}

class ForbiddenToolNamed : public testing::TestWithParam<NameCase> { };

TEST_P(ForbiddenToolNamed, MatchesWholeNamesAfterLowerCasing)
{
    const ForbiddenTool* tool = forbidden_tool_named(GetParam().process_name);
    if (GetParam().reason == nullptr) {
        EXPECT_EQ(tool, nullptr);
    } else {
        // Has to stop the test on null, because the next check reads through the pointer.
        ASSERT_NE(tool, nullptr);
        EXPECT_EQ(tool->reason, GetParam().reason);
    }
}

// The whole name must match: "gdb" is found, while "gdb-add-index" and "my cheatengine.exe" are
// not. An empty name gives null.
INSTANTIATE_TEST_SUITE_P(Names, ForbiddenToolNamed,
    testing::Values(NameCase{"cheatengine-x86_64.exe", "Cheat Engine"},
        NameCase{"CheatEngine-x86_64-SSE4-AVX2.exe", "Cheat Engine"}, NameCase{"ArtMoney.exe", "ArtMoney"},
        NameCase{"X64DBG.EXE", "x64dbg debugger"}, NameCase{"scanmem", "scanmem memory scanner"},
        NameCase{"gdb", "gdb debugger"}, NameCase{"strace", "strace tracer"}, NameCase{"gta_sa.exe", nullptr},
        NameCase{"samp.exe", nullptr}, NameCase{"gdb-add-index", nullptr}, NameCase{"scanmem2", nullptr},
        NameCase{"my cheatengine.exe", nullptr}, NameCase{"", nullptr}));

TEST(KillCheatTools, EndsForbiddenToolsAndSparesTheRest)
{
    TempFolder dir;
    DummyProcess scanner(dir.path(), "scanmem");
    // Also given a full Windows path, and must be ended like a process with a bare name.
    DummyProcess debugger(dir.path(), "x64dbg.exe", std::string(R"(C:\Tools\x64dbg.exe)"));
    DummyProcess game(dir.path(), "gta_sa.exe");
    DummyProcess bystander(dir.path(), "gdb-add-index");
    kill_cheat_tools(test::own_children_snapshot);

    EXPECT_TRUE(scanner.ended_by_sigkill());
    EXPECT_TRUE(debugger.ended_by_sigkill());
    EXPECT_TRUE(game.running());
    EXPECT_TRUE(bystander.running());
}

TEST(KillCheatTools, WithNothingToEndTakesOneSnapshotAndEndsNothing)
{
    TempFolder dir;
    DummyProcess game(dir.path(), "gta_sa.exe");
    int snapshots = 0;
    // Wraps the real source to count how often it is asked.
    kill_cheat_tools([&snapshots] {
        ++snapshots;
        return test::own_children_snapshot();
    });
    EXPECT_EQ(snapshots, 1);
    EXPECT_TRUE(game.running());
}

} // namespace
} // namespace slv
