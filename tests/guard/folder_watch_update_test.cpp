// The folder watch beside the package update, against a real nginx: Linux only, like the servers
// of the other update tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guard/folder_watch.h"
#include "install/package_update.h"
#include "install/zip_writer.h"
#include "process/process_control.h"
#include "storage/launcher_folders.h"
#include "tests/guard/guard_waits.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/dummy_process.h"
#include "tests/support/environment.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"

namespace slv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::launcher_copy;
using test::TempFolder;
using test::wait_until;
namespace fs = std::filesystem;

// The page of an update the test does not look at.
class QuietPage : public EventSink {
public:
    void emit(std::string_view, const Json&) override {}
};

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
