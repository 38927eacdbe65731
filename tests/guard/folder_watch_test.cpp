/*
 * Checks the folder watch, which validates the game folder at an interval and answers a violation
 * by writing a line, ending the game and deleting the launcher's executable. The watch takes its
 * validation, game ending, executable path and line writer as four replaceable parts, so the tests
 * can fix the verdict and confine the damage to dummy games and a copied launcher. Tests of the
 * loop run it on a jthread and read what it left behind under a lock; tests of a single run call
 * it directly on the test thread.
 */
#include "guard/folder_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process_control.h"
#include "tests/guard/guard_waits.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DummyProcess;
using test::launcher_copy;
using test::wait_until;
using test::TempFolder;
namespace fs = std::filesystem;

// Used both to run the watch and to check the gaps between its runs, so the two cannot drift
// apart.
constexpr auto interval = 150ms;
constexpr std::string_view asi_message = "ASI 'aimbot.asi' tidak dibenarkan.";

// The watch's parts with a validation given by the test, the real process ending confined to
// this program's children, and the lines and runs kept for the test thread.
class WatchedFolder {
public:
    // The outcome is the same for every run: a failure makes each run a violation, a success makes
    // none.
    WatchedFolder(Result<void> outcome, fs::path executable)
        : m_outcome(std::move(outcome))
        , m_executable(std::move(executable))
    {
    }

    // The order is that of the watch's parts: validation, game ending, executable path, line
    // writer. The callbacks hold a pointer to this object, so it must outlive the thread that runs
    // the watch.
    FolderWatchParts parts()
    {
        return {[this] {
                    const std::lock_guard lock(m_mutex);
                    // The time is taken as the validation begins, so the gap between two entries
                    // covers the rest of the run as well as the wait after it.
                    m_runs.push_back(Clock::now());
                    return m_outcome;
                },
            [this] { kill_game_processes(test::own_children_snapshot, m_kill_lines); },
            [this] { return std::optional<fs::path>(m_executable); },
            [this](const std::string& line) {
                const std::lock_guard lock(m_mutex);
                m_lines.push_back(line);
            }};
    }

    std::vector<std::string> lines() const
    {
        const std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::vector<Clock::time_point> runs() const
    {
        const std::lock_guard lock(m_mutex);
        return m_runs;
    }

private:
    Result<void> m_outcome;
    fs::path m_executable;
    std::ostringstream m_kill_lines; // the watch thread's only
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<Clock::time_point> m_runs;
};

TEST(FolderWatch, AViolationEndsTheGameAndDeletesTheLauncherAtEveryRun)
{
    TempFolder dir;
    const fs::path executable = launcher_copy(dir);
    auto game = std::make_unique<DummyProcess>(dir.path(), "gta_sa.exe");
    WatchedFolder folder(fail(std::string(asi_message)), executable);
    const std::string line = "Security violation (files): " + std::string(asi_message) + "\n";
    {
        std::jthread watch(
            [&folder](const std::stop_token& stop) { folder_watch(folder.parts(), stop, interval); });

        EXPECT_TRUE(game->ended_by_sigkill());
        EXPECT_TRUE(wait_until([&] { return !fs::exists(executable); }));
        // This is asked without a wait, so it relies on a run writing its line no later than it
        // deletes the launcher.
        ASSERT_FALSE(folder.lines().empty());
        EXPECT_EQ(folder.lines().front(), line);

        // Still watching after the game has ended: a new game and a restored launcher go too.
        const std::size_t lines_before = folder.lines().size();
        game = std::make_unique<DummyProcess>(dir.path(), "gta_sa.exe");
        // Puts the file back where `executable` points, so that the wait below sees a second
        // deletion and not the first one again.
        launcher_copy(dir);
        EXPECT_TRUE(game->ended_by_sigkill());
        EXPECT_TRUE(wait_until([&] { return !fs::exists(executable); }));
        EXPECT_GT(folder.lines().size(), lines_before);
    }
    // The watch has been joined by now, so the lines and runs no longer change.
    for (const auto& written : folder.lines()) {
        EXPECT_EQ(written, line);
    }
    const auto runs = folder.runs();
    ASSERT_GE(runs.size(), 2U);
    // Compares each run with the one before: after a run that began at 0 ms, the next may begin at
    // 150 ms or later, never sooner. The assertion above makes sure there is at least one gap to
    // compare.
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GE(runs[i] - runs[i - 1], interval);
    }
}

TEST(FolderWatch, AFolderWithinTheRulesLeavesEverythingAlone)
{
    TempFolder dir;
    const fs::path executable = launcher_copy(dir);
    DummyProcess game(dir.path(), "gta_sa.exe");
    // The empty outcome is a success, a folder that keeps the rules.
    WatchedFolder folder({}, executable);
    {
        std::jthread watch(
            [&folder](const std::stop_token& stop) { folder_watch(folder.parts(), stop, 20ms); });
        // Nothing happening can only be judged after the watch has had its chance. A run is
        // recorded as its validation begins, so the third entry means two runs are complete.
        EXPECT_TRUE(wait_until([&] { return folder.runs().size() >= 3; }));
    }
    EXPECT_TRUE(folder.lines().empty());
    EXPECT_TRUE(game.running());
    EXPECT_TRUE(fs::exists(executable));
}

// With no path there is nothing to delete, and the violation must still be written and the game
// ended. The run is made on the test thread, so the lines need no lock.
TEST(FolderWatch, AMissingExecutablePathStillEndsTheGame)
{
    TempFolder dir;
    DummyProcess game(dir.path(), "gta_sa.exe");
    std::vector<std::string> lines;
    std::ostringstream kill_lines;
    folder_watch_run({[] { return Result<void>(fail(std::string("Folder 'moonloader' tidak dibenarkan."))); },
        [&kill_lines] { kill_game_processes(test::own_children_snapshot, kill_lines); },
        [] { return std::optional<fs::path>(); },
        [&lines](const std::string& line) { lines.push_back(line); }});
    EXPECT_EQ(lines,
        std::vector<std::string>{"Security violation (files): Folder 'moonloader' tidak dibenarkan.\n"});
    EXPECT_TRUE(game.ended_by_sigkill());
}

// Rules that throw (a name the file system library cannot convert) neither end the launcher nor
// stop the watch: each such run counts as a violation with the exception's text.
TEST(FolderWatch, RulesThatThrowCountAsAViolationAndTheWatchGoesOn)
{
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<int> runs{0};
    // The return type is spelled out because the body only throws and would otherwise be deduced
    // as void.
    const FolderWatchParts parts{[&runs]() -> Result<void> {
                                     ++runs;
                                     throw std::filesystem::filesystem_error(
                                         "unconvertible name", std::make_error_code(std::errc::illegal_byte_sequence));
                                 },
        [] {}, [] { return std::optional<fs::path>(); },
        [&](const std::string& line) {
            const std::lock_guard lock(mutex);
            lines.push_back(line);
        }};
    {
        std::jthread watch([&parts](const std::stop_token& stop) { folder_watch(parts, stop, 5ms); });
        EXPECT_TRUE(wait_until([&] { return runs >= 3; }));
    }
    const std::lock_guard lock(mutex);
    // A run is counted before it throws, so the count may be one ahead of the lines: three counted
    // runs vouch for two written lines.
    ASSERT_GE(lines.size(), 2U);
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // prefix; the rest of the line comes from the exception and is only searched for its name
    // text.
    EXPECT_EQ(lines.front().rfind("Security violation (files): ", 0), 0U) << lines.front();
    EXPECT_NE(lines.front().find("unconvertible name"), std::string::npos) << lines.front();
}

// The folder rules themselves: a game folder that keeps every rule before the plugins, with an
// unlisted ASI plugin beside the game.
TEST(FolderWatch, AnUnlistedAsiPluginInTheGameFolderEndsTheGame)
{
    TempFolder dir;
    const fs::path game_dir = dir / "Game Files";
    fs::create_directories(game_dir / "CustomSAA2");
    // Opening and closing creates an empty file, which resize_file needs to exist; it then gets
    // its size without the contents being written out.
    std::ofstream(game_dir / "CustomSAA2" / "pack.img", std::ios::binary).close();
    fs::resize_file(game_dir / "CustomSAA2" / "pack.img", 10469934);
    std::ofstream(game_dir / "aimbot.asi", std::ios::binary) << "plugin";
    const fs::path executable = launcher_copy(dir);
    DummyProcess game(game_dir, "gta_sa.exe");
    // The size source can only fail. The expected line names the plugin alone, so it is the plugin
    // rule that decides this run.
    ModLoaderSizeCache cache([]() -> Result<std::uint64_t> { return fail(std::string("not asked for")); });

    GameFolderGate gate;
    // Only the validation stays the product's. The other three parts are replaced before the run,
    // so that it ends none but this program's children and deletes the copied launcher.
    FolderWatchParts parts = product_folder_watch_parts(game_dir, cache, gate);
    std::vector<std::string> lines;
    std::ostringstream kill_lines;
    parts.end_game = [&kill_lines] { kill_game_processes(test::own_children_snapshot, kill_lines); };
    parts.executable = [&executable] { return std::optional<fs::path>(executable); };
    parts.write_line = [&lines](const std::string& line) { lines.push_back(line); };
    // A single run on this thread is over when the call returns, so the lines and the deleted file
    // can be checked at once, without a lock or a wait.
    folder_watch_run(parts);

    EXPECT_EQ(
        lines, std::vector<std::string>{"Security violation (files): ASI 'aimbot.asi' tidak dibenarkan.\n"});
    EXPECT_TRUE(game.ended_by_sigkill());
    EXPECT_FALSE(fs::exists(executable));
}


} // namespace
} // namespace slv
