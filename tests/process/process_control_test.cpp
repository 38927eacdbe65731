/*
 * Checks how process names are sorted into game, client and neither, and how the matching
 * processes are ended. The name rules feed the filters over a snapshot, and those are tested on
 * made-up lists. The ending is tested on real children: one snapshot gives the targets and a line
 * of diagnostics for each, a pause follows, and a second snapshot catches what has started
 * meanwhile. Each test passes its own snapshot source and stream, so nothing outside its children
 * is touched.
 */
#include "process/process_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using test::DummyProcess;
using test::TempFolder;

// The two answers differ for the client: "samp.exe" is a target to end but does not count as the
// game. Each name that counts as the game is a target too.
struct RuleCase {
    const char* name;
    bool game;
    bool kill_target;
};

class NameRules : public testing::TestWithParam<RuleCase> { };

TEST_P(NameRules, SortNamesAfterUnicodeLowerCasing)
{
    EXPECT_EQ(is_game_process_name(GetParam().name), GetParam().game);
    EXPECT_EQ(is_game_kill_target_name(GetParam().name), GetParam().kill_target);
}

// The game matches by "gta_sa" anywhere in the lower-cased name, so "Copy of Gta_Sa (2).exe"
// counts. The client must be exactly "samp.exe", so "xsamp.exe" and "samp.exe.bak" do not.
// Lower-casing does not turn full-width letters into ASCII ones, so that look-alike name stays
// outside both rules.
INSTANTIATE_TEST_SUITE_P(Names, NameRules,
    testing::Values(RuleCase{"gta_sa.exe", true, true}, RuleCase{"GTA_SA.EXE", true, true},
        RuleCase{"GTA_SA_Ünïcode.EXE", true, true}, RuleCase{"Copy of Gta_Sa (2).exe", true, true},
        RuleCase{"ÄÖÜgta_sa", true, true}, RuleCase{"gta_sa", true, true},
        RuleCase{"\xff\xfeGTA_SA.exe", true, true}, // bytes that are no UTF-8 stay harmless
        RuleCase{"samp.exe", false, true}, RuleCase{"SAMP.EXE", false, true},
        RuleCase{"sampx.exe", false, false}, RuleCase{"xsamp.exe", false, false},
        RuleCase{"samp.exe.bak", false, false}, RuleCase{"samp", false, false},
        RuleCase{"gta-sa.exe", false, false}, RuleCase{"gta_s.exe", false, false},
        RuleCase{"gta sa.exe", false, false}, RuleCase{"ＧＴＡ_ＳＡ.exe", false, false},
        RuleCase{"", false, false}));

// The ids are out of order on purpose: 7 comes last, so a result sorted by id would differ from
// one in snapshot order.
ProcessSnapshot sample_snapshot()
{
    return {
        {1, "systemd"}, {40, "samp.exe"}, {41, "sampx.exe"}, {42, "GTA_SA_Ünïcode.EXE"}, {7, "gta_sa.exe"}};
}

TEST(GameIsRunning, NeedsANameContainingGtaSa)
{
    EXPECT_TRUE(game_is_running(sample_snapshot()));
    EXPECT_TRUE(game_is_running({{9, "GTA_SA_Ünïcode.EXE"}}));
    // The client alone does not mean that the game is running.
    EXPECT_FALSE(game_is_running({{1, "systemd"}, {40, "samp.exe"}, {41, "sampx.exe"}}));
    EXPECT_FALSE(game_is_running({}));
}

TEST(GameKillTargets, KeepsTheGameAndTheClientInSnapshotOrder)
{
    const auto targets = game_kill_targets(sample_snapshot());
    // Stops here on a wrong size, since the checks below index up to targets[2].
    ASSERT_EQ(targets.size(), 3U);
    EXPECT_EQ(targets[0].pid, 40U);
    EXPECT_EQ(targets[0].name, "samp.exe");
    EXPECT_EQ(targets[1].pid, 42U);
    EXPECT_EQ(targets[1].name, "GTA_SA_Ünïcode.EXE");
    EXPECT_EQ(targets[2].pid, 7U);
}

TEST(KillRequestLine, ShowsTheNameAsReportedAndTheDecimalId)
{
    EXPECT_EQ(kill_request_line({4242, "GTA_SA_Ünïcode.EXE"}),
        "Requested kill for GTA_SA_Ünïcode.EXE (pid: 4242)\n");
    // 4294967295 is the largest 32-bit unsigned value; printed as a signed number it would come
    // out as -1.
    EXPECT_EQ(
        kill_request_line({4294967295U, "samp.exe"}), "Requested kill for samp.exe (pid: 4294967295)\n");
}

// Splits text into lines for a comparison that ignores their order but still counts repeats, so a
// line written twice would show. getline() drops the newline, which is put back to match what
// kill_request_line() returns.
std::multiset<std::string> lines_of(const std::string& text)
{
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line + "\n");
    }
    return lines;
}

// Real processes under game and non-game names, confined to this test's own children.
struct GameProcesses {
    // Declared first so that the folder exists before the processes are made from it and is
    // destroyed after them.
    TempFolder dir;
    DummyProcess game{dir.path(), "gta_sa.exe"};
    DummyProcess renamed_copy{dir.path(), "GTA_SA_Ünïcode.EXE"};
    // The name has 27 bytes, more than the 15 that Linux keeps in a process's short name, and the
    // path holds a space. The diagnostics must still show the whole file name without its folders.
    DummyProcess windows_path{dir.path(), "gta_sa_with_a_long_name.exe",
        std::string(R"(C:\Games\Game Files\gta_sa_with_a_long_name.exe)")};
    DummyProcess client{dir.path(), "samp.exe"};
    DummyProcess other_client{dir.path(), "sampx.exe"};
    DummyProcess bystander{dir.path(), "a_name_well_over_fifteen_bytes"};
};

TEST(KillGameProcesses, EndsGameAndClientWithOneLineEachAndSparesTheRest)
{
    GameProcesses p;
    std::ostringstream diagnostics;
    kill_game_processes(test::own_children_snapshot, diagnostics);

    // Builds the expected line from the child's real id, which differs from run to run.
    const auto line = [](const DummyProcess& d, const char* name) {
        return kill_request_line({static_cast<std::uint32_t>(d.pid()), name});
    };
    // Compared as a multiset because the order of the children in a snapshot is not part of what
    // is tested here.
    EXPECT_EQ(lines_of(diagnostics.str()),
        (std::multiset<std::string>{line(p.game, "gta_sa.exe"), line(p.renamed_copy, "GTA_SA_Ünïcode.EXE"),
            line(p.windows_path, "gta_sa_with_a_long_name.exe"), line(p.client, "samp.exe")}));
    EXPECT_TRUE(p.game.ended_by_sigkill());
    EXPECT_TRUE(p.renamed_copy.ended_by_sigkill());
    EXPECT_TRUE(p.windows_path.ended_by_sigkill());
    EXPECT_TRUE(p.client.ended_by_sigkill());
    EXPECT_TRUE(p.other_client.running());
    EXPECT_TRUE(p.bystander.running());
}

TEST(KillGameProcesses, WithoutGameProcessesWritesNothingAndStillPauses)
{
    TempFolder dir;
    DummyProcess other_client(dir.path(), "sampx.exe");
    std::ostringstream diagnostics;
    const auto start = std::chrono::steady_clock::now();
    kill_game_processes(test::own_children_snapshot, diagnostics);
    // Only a lower bound, so a slow machine cannot fail it. The steady clock is used because
    // changes to the system time do not affect it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(diagnostics.str(), "");
    EXPECT_TRUE(other_client.running());
}

// A game process that shows up after the first snapshot (the client starting the game, say) is
// still ended by the direct termination on the fresh snapshot, without a line of its own.
TEST(KillGameProcesses, EndsAGameThatStartedDuringThePause)
{
    TempFolder dir;
    DummyProcess client(dir.path(), "samp.exe");
    std::unique_ptr<DummyProcess> late_game;
    int snapshots = 0;
    // Starts the game inside the second request, just before that snapshot is taken. The first
    // snapshot therefore holds only the client, and the second is the first that can show the
    // game.
    const ProcessSnapshotSource source = [&] {
        if (++snapshots == 2) {
            late_game = std::make_unique<DummyProcess>(dir.path(), "gta_sa.exe");
        }
        return test::own_children_snapshot();
    };
    std::ostringstream diagnostics;
    kill_game_processes(source, diagnostics);

    EXPECT_EQ(snapshots, 2);
    // One line only: the late game is ended without being announced.
    EXPECT_EQ(diagnostics.str(), kill_request_line({static_cast<std::uint32_t>(client.pid()), "samp.exe"}));
    EXPECT_TRUE(client.ended_by_sigkill());
    // Still null if no second snapshot was asked for, so this must stop the test before the
    // pointer is used.
    ASSERT_TRUE(late_game);
    EXPECT_TRUE(late_game->ended_by_sigkill());
}

TEST(KillGameProcesses, SeveralCallsAtOnceEndEverythingAndWriteWholeLines)
{
    GameProcesses p;
    constexpr int callers = 4;
    // One stream for each caller, since a string stream must not be written by several threads at
    // once. The vector has its full size from the start, so the references handed to the threads
    // stay valid.
    std::vector<std::ostringstream> diagnostics(callers);
    {
        // The inner block ends the life of these threads, and a jthread joins when destroyed. All
        // callers are therefore finished before their streams are read below.
        std::vector<std::jthread> threads;
        threads.reserve(diagnostics.size());
        for (auto& stream : diagnostics) {
            threads.emplace_back([&stream] { kill_game_processes(test::own_children_snapshot, stream); });
        }
    }
    // Which caller reports which process depends on timing, so only the form of each line is
    // checked. regex_match() needs the whole line to fit, so two requests mixed into one line
    // would fail.
    const std::regex whole_line(
        R"(Requested kill for (gta_sa\.exe|GTA_SA_Ünïcode\.EXE|gta_sa_with_a_long_name\.exe|samp\.exe) \(pid: [0-9]+\)\n)");
    for (const auto& stream : diagnostics) {
        for (const auto& line : lines_of(stream.str())) {
            EXPECT_TRUE(std::regex_match(line, whole_line)) << line;
        }
    }
    EXPECT_TRUE(p.game.ended_by_sigkill());
    EXPECT_TRUE(p.renamed_copy.ended_by_sigkill());
    EXPECT_TRUE(p.windows_path.ended_by_sigkill());
    EXPECT_TRUE(p.client.ended_by_sigkill());
    EXPECT_TRUE(p.other_client.running());
    EXPECT_TRUE(p.bystander.running());
}

} // namespace
} // namespace slv
