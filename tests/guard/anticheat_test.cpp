/*
 * Checks the anti-cheat by starting dummy processes under the names of the game and of forbidden
 * tools, then handing snapshots of this program's own children to the check under test. The alerts
 * land in a recorder. Most of the tests take a response that only logs the steps it is asked for,
 * so their order can be compared; the threaded test uses the real process ending and watches the
 * dummies die. Since a dummy stays alive under the logging response, the same finding can be
 * looked at several times over.
 */
#include "guard/anticheat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/guard/anticheat_test_support.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv::test {
namespace {

using namespace std::chrono_literals;

// Records what would be ended, in order, and ends nothing.
struct ResponseLog {
    std::vector<std::string> actions;
    std::ostringstream diagnostics;

    // The callbacks and the diagnostics pointer refer to this object, so it must stay in place and
    // outlive whatever holds the response; the tests declare it before the watch.
    AnticheatResponse response()
    {
        AnticheatResponse r;
        r.end_game = [this] { actions.emplace_back("game"); };
        r.end_cheat_tools = [this] { actions.emplace_back("tools"); };
        r.end_process = [this](std::uint32_t pid) { actions.push_back("pid " + std::to_string(pid)); };
        r.diagnostics = &diagnostics;
        return r;
    }
};

TEST(AnticheatFirstTest, RefusesAForbiddenProgramByName)
{
    EXPECT_TRUE(anticheat_first_test({}));
    // A name that merely begins like a tool's is allowed: "gdb-add-index" passes.
    EXPECT_TRUE(anticheat_first_test({{1, "systemd"}, {7, "gta_sa.exe"}, {8, "gdb-add-index"}}));
    // Two forbidden programs are listed, and the message names the first of them, pid 9.
    const auto refused
        = anticheat_first_test({{1, "systemd"}, {9, "CheatEngine-x86_64.exe"}, {10, "scanmem"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        "Program 'CheatEngine-x86_64.exe' tidak dibenarkan. Tutup program tersebut sebelum bermain.");
}

// The watch remembers what it has alerted for as long as the game runs, while the response is
// carried out again at every look. The scanner runs throughout, so the counts below show when that
// memory is kept and when it is dropped.
TEST(AnticheatWatch, AlertsEachFindingOncePerGameSession)
{
    TempFolder dir;
    DummyProcess scanner(dir.path(), "scanmem");
    ResponseLog log;
    AlertRecorder recorder;
    AnticheatWatch watch("ucp", "hwid", recorder.alert(), log.response());

    // No game: the watch idles, whatever else runs.
    watch.check(own_children_snapshot());
    EXPECT_TRUE(recorder.alerts().empty());
    EXPECT_TRUE(log.actions.empty());

    auto game = std::make_unique<DummyProcess>(dir.path(), "gta_sa.exe");
    for (int i = 0; i < 3; ++i) {
        watch.check(own_children_snapshot());
    }
    // Three looks give one alert but three rounds of "tools" and "game".
    EXPECT_EQ(recorder.alerts(), std::vector<std::string>{"ucp|hwid|scanmem memory scanner (scanmem)"});
    // The game is ended on every look, in case an earlier attempt failed.
    EXPECT_EQ(log.actions, (std::vector<std::string>{"tools", "game", "tools", "game", "tools", "game"}));

    DummyProcess debugger(dir.path(), "x64dbg.exe");
    watch.check(own_children_snapshot());
    watch.check(own_children_snapshot());
    // Two more looks add only the debugger; the scanner, still running, was alerted before.
    EXPECT_EQ(recorder.alerts().size(), 2U);
    EXPECT_EQ(recorder.alerts().back(), "ucp|hwid|x64dbg debugger (x64dbg.exe)");

    // The game ends; the next game is a new session.
    game.reset();
    // A look while no game runs lets the watch see that the session is over. It adds no alert,
    // although both tools are still there.
    watch.check(own_children_snapshot());
    EXPECT_EQ(recorder.alerts().size(), 2U);
    game = std::make_unique<DummyProcess>(dir.path(), "gta_sa.exe");
    watch.check(own_children_snapshot());
    // Both tools are alerted anew in the second session: 2 + 2 = 4.
    EXPECT_EQ(recorder.alerts().size(), 4U);
    const std::string diagnostics = log.diagnostics.str();
    // Diagnostics follow the alerts, not the looks: six looks had findings, yet there are four
    // lines.
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 4) << diagnostics;
}

TEST(AnticheatWatch, RunsOnItsThreadAndEndsTheGameAndTheTool)
{
    TempFolder dir;
    DummyProcess game(dir.path(), "gta_sa.exe");
    DummyProcess scanner(dir.path(), "gameconqueror");
    std::ostringstream diagnostics;
    AlertRecorder recorder;
    {
        // Leaving the scope asks the thread to stop and joins it, so the recorder and the
        // diagnostics, declared outside, outlive the watch. Both deaths are awaited inside the
        // scope, while it still runs.
        std::jthread thread([&](const std::stop_token& stop) {
            AnticheatWatch watch("ucp", "hwid", recorder.alert(), own_children_response(diagnostics));
            watch.run(stop, 20ms, own_children_snapshot);
        });
        EXPECT_TRUE(scanner.ended_by_sigkill());
        EXPECT_TRUE(game.ended_by_sigkill());
    }
    EXPECT_EQ(
        recorder.alerts(), std::vector<std::string>{"ucp|hwid|GameConqueror memory scanner (gameconqueror)"});
}

// No game runs here, yet its ending is still asked for, after the tools. The hardware id goes into
// the alert as given, even "UNKNOWN".
TEST(AnticheatPrelaunchScan, AlertsEndsToolsThenTheGameAndRefuses)
{
    TempFolder dir;
    DummyProcess scanner(dir.path(), "scanmem");
    ResponseLog log;
    AlertRecorder recorder;
    const auto refused = anticheat_prelaunch_scan(
        own_children_snapshot(), "ucp", "UNKNOWN", recorder.alert(), log.response());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Program 'scanmem' tidak dibenarkan. Tutup program tersebut sebelum bermain.");
    EXPECT_EQ(recorder.alerts(), std::vector<std::string>{"ucp|UNKNOWN|scanmem memory scanner (scanmem)"});
    EXPECT_EQ(log.actions, (std::vector<std::string>{"tools", "game"}));
}

TEST(AnticheatPrelaunchScan, WithoutFindingsDoesNothing)
{
    TempFolder dir;
    DummyProcess bystander(dir.path(), "gdb-add-index");
    ResponseLog log;
    AlertRecorder recorder;
    EXPECT_TRUE(anticheat_prelaunch_scan(
        own_children_snapshot(), "ucp", "hwid", recorder.alert(), log.response()));
    EXPECT_TRUE(recorder.alerts().empty());
    EXPECT_TRUE(log.actions.empty());
    EXPECT_EQ(log.diagnostics.str(), "");
}

} // namespace
} // namespace slv::test
