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

#include "install/package_update.h"
#include "install/zip_writer.h"
#include "process/process_control.h"
#include "storage/launcher_folders.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/environment.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_deployment.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DummyProcess;
using test::TempFolder;
namespace fs = std::filesystem;

constexpr auto wait_limit = 10s;
constexpr auto interval = 150ms;
constexpr std::string_view asi_message = "ASI 'aimbot.asi' tidak dibenarkan.";

template <class Condition> bool wait_until(Condition condition)
{
    const auto deadline = Clock::now() + wait_limit;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The page of an update the test does not look at.
class QuietPage : public EventSink {
public:
    void emit(std::string_view, const Json&) override {}
};

// A file standing in for the launcher's executable; the watch only ever deletes it.
fs::path launcher_copy(const TempFolder& dir)
{
    const fs::path copy = dir / "SolvaneLauncher";
    test::write_file(copy, "launcher");
    return copy;
}

// The watch's parts with a validation given by the test, the real process ending confined to
// this program's children, and the lines and runs kept for the test thread.
class WatchedFolder {
public:
    WatchedFolder(Result<void> outcome, fs::path executable)
        : m_outcome(std::move(outcome))
        , m_executable(std::move(executable))
    {
    }

    FolderWatchParts parts()
    {
        return {[this] {
                    const std::lock_guard lock(m_mutex);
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
        ASSERT_FALSE(folder.lines().empty());
        EXPECT_EQ(folder.lines().front(), line);

        // Still watching after the game has ended: a new game and a restored launcher go too.
        const std::size_t lines_before = folder.lines().size();
        game = std::make_unique<DummyProcess>(dir.path(), "gta_sa.exe");
        launcher_copy(dir);
        EXPECT_TRUE(game->ended_by_sigkill());
        EXPECT_TRUE(wait_until([&] { return !fs::exists(executable); }));
        EXPECT_GT(folder.lines().size(), lines_before);
    }
    for (const auto& written : folder.lines()) {
        EXPECT_EQ(written, line);
    }
    const auto runs = folder.runs();
    ASSERT_GE(runs.size(), 2U);
    for (std::size_t i = 1; i < runs.size(); ++i) {
        EXPECT_GE(runs[i] - runs[i - 1], interval);
    }
}

TEST(FolderWatch, AFolderWithinTheRulesLeavesEverythingAlone)
{
    TempFolder dir;
    const fs::path executable = launcher_copy(dir);
    DummyProcess game(dir.path(), "gta_sa.exe");
    WatchedFolder folder({}, executable);
    {
        std::jthread watch(
            [&folder](const std::stop_token& stop) { folder_watch(folder.parts(), stop, 20ms); });
        EXPECT_TRUE(wait_until([&] { return folder.runs().size() >= 3; }));
    }
    EXPECT_TRUE(folder.lines().empty());
    EXPECT_TRUE(game.running());
    EXPECT_TRUE(fs::exists(executable));
}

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

// The folder rules themselves: a game folder that keeps every rule before the plugins, with an
// unlisted ASI plugin beside the game.
TEST(FolderWatch, AnUnlistedAsiPluginInTheGameFolderEndsTheGame)
{
    TempFolder dir;
    const fs::path game_dir = dir / "Game Files";
    fs::create_directories(game_dir / "CustomSAA2");
    std::ofstream(game_dir / "CustomSAA2" / "pack.img", std::ios::binary).close();
    fs::resize_file(game_dir / "CustomSAA2" / "pack.img", 10469934);
    std::ofstream(game_dir / "aimbot.asi", std::ios::binary) << "plugin";
    const fs::path executable = launcher_copy(dir);
    DummyProcess game(game_dir, "gta_sa.exe");
    ModLoaderSizeCache cache([]() -> Result<std::uint64_t> { return fail(std::string("not asked for")); });

    GameFolderGate gate;
    FolderWatchParts parts = product_folder_watch_parts(game_dir, cache, gate);
    std::vector<std::string> lines;
    std::ostringstream kill_lines;
    parts.end_game = [&kill_lines] { kill_game_processes(test::own_children_snapshot, kill_lines); };
    parts.executable = [&executable] { return std::optional<fs::path>(executable); };
    parts.write_line = [&lines](const std::string& line) { lines.push_back(line); };
    folder_watch_run(parts);

    EXPECT_EQ(
        lines, std::vector<std::string>{"Security violation (files): ASI 'aimbot.asi' tidak dibenarkan.\n"});
    EXPECT_TRUE(game.ended_by_sigkill());
    EXPECT_FALSE(fs::exists(executable));
}


// The package update beside a folder watch, as after a launch: a whole download and an update by
// difference both build the new folder beside the old one and swap it in. The watch never sees
// the folder half-way, so it reports nothing and the launcher's file stays.
TEST(FolderWatch, SkipsItsRoundsWhileAnUpdateRuns)
{
    test::clear_proxy_environment();
    TempFolder dir;
    const fs::path launcher = dir / "launcher";
    fs::create_directories(launcher);
    const LauncherFolders folders(launcher, dir / "appdata", dir / "tmp");
    const fs::path executable = launcher_copy(dir);
    test::NginxServer nginx;
    const DeploymentSettings settings = test::test_deployment(nginx.host());
    // A game within the folder rules; each version changes one file. CustomSAA2 comes in many
    // pieces (of the size the rules want in all), so that a round takes a while to walk it.
    const auto publish = [&](int version) {
        const std::string package = test::make_archive([version](ZipWriter& w) {
            constexpr std::size_t pieces = 200;
            constexpr std::size_t custom_saa2_size = 10469934;
            for (std::size_t i = 0; i < pieces; ++i) {
                const std::size_t size = i + 1 < pieces ? custom_saa2_size / pieces
                                                        : custom_saa2_size - (pieces - 1) * (custom_saa2_size / pieces);
                test::must(w.add("CustomSAA2/piece" + std::to_string(i) + ".img", std::string(size, '\0')));
            }
            test::must(w.add("gta_sa.exe", test::random_bytes(100'000, 1)));
            for (int i = 0; i < 40; ++i) {
                test::must(w.add("data/file" + std::to_string(i) + ".dat",
                    test::random_bytes(5'000, static_cast<std::uint32_t>(i == 7 ? 100 + version : i))));
            }
        });
        test::write_file(nginx.root() / "PC-Update1.5" / "version_gta.txt", std::to_string(version));
        test::write_file(nginx.root() / "PC-Update1.5" / "gtasa.zip", package);
    };
    GameFolderGate gate;
    QuietPage page;
    const auto update = [&] {
        const auto outcome = download_gta_sa(settings, folders, page, gate);
        return outcome ? outcome->value_or("failed: " + outcome->error()) : std::string("no result");
    };
    publish(1);
    ASSERT_EQ(update(), package_installed_message);

    ModLoaderSizeCache cache([]() -> Result<std::uint64_t> { return fail(std::string("not asked for")); });
    FolderWatchParts parts = product_folder_watch_parts(folders.game_dir(), cache, gate);
    std::mutex mutex;
    std::vector<std::string> lines;
    std::size_t runs = 0;
    const auto validate = parts.validate;
    parts.validate = [&] {
        auto outcome = validate();
        const std::lock_guard lock(mutex);
        ++runs;
        return outcome;
    };
    std::ostringstream kill_lines;
    parts.end_game = [&kill_lines] { kill_game_processes(test::own_children_snapshot, kill_lines); };
    parts.executable = [&executable] { return std::optional<fs::path>(executable); };
    parts.write_line = [&](const std::string& line) {
        const std::lock_guard lock(mutex);
        lines.push_back(line);
    };
    const auto runs_so_far = [&] {
        const std::lock_guard lock(mutex);
        return runs;
    };
    {
        // Rounds back to back, so that one is under way whenever the update touches the folder.
        std::jthread watch([&parts](const std::stop_token& stop) { folder_watch(parts, stop, 0ms); });
        for (int version = 2; version <= 13; ++version) {
            SCOPED_TRACE(version);
            publish(version);
            if (version % 2 == 1) {
                fs::remove(folders.data_dir() / "gta_installed_package.json"); // the whole package
            }
            ASSERT_EQ(update(), package_installed_message);
        }
        // The watch goes on after the updates.
        const std::size_t after = runs_so_far();
        EXPECT_TRUE(wait_until([&] { return runs_so_far() > after + 2; }));
    }
    EXPECT_EQ(lines, std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(executable));
}

} // namespace
} // namespace slv
