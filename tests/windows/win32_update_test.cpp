// The game package update over WinHTTP against the run's nginx (https_server.sh), which serves
// the version file and package a test writes into its www folder: a full install, a second
// call with nothing new, then a new version fetched as ranges of the changed entries only.
#include "install/package_update.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <vector>

#include "core/json.h"
#include "install/zip_writer.h"
#include "platform/files.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/temp_folder.h"
#include "tests/windows/https_fixture.h"

namespace slv {
namespace {

namespace fs = std::filesystem;
using test::make_archive;
using test::must;

class ProgressRecorder : public EventSink {
public:
    void emit(std::string_view, const Json& payload) override
    {
        const std::lock_guard lock(m_mutex);
        m_values.push_back(payload.get<std::uint64_t>());
    }
    std::vector<std::uint64_t> take()
    {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_values, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::uint64_t> m_values;
};

struct LoggedRequest {
    int status = 0;
    std::uint64_t bytes = 0;
};

std::vector<LoggedRequest> package_requests()
{
    std::vector<LoggedRequest> requests;
    std::istringstream log(platform::read_file(test::https_server_dir() / "package.log").value_or(""));
    for (LoggedRequest request; log >> request.status >> request.bytes;) {
        requests.push_back(request);
    }
    return requests;
}

constexpr std::size_t entry_size = 200'000;

std::string package(std::uint32_t changed_seed)
{
    return make_archive([&](ZipWriter& w) {
        // First, so that none of it falls in the package's end, which every update reads anyway.
        must(w.add("data/changed.bin", test::random_bytes(entry_size, changed_seed),
            test::with_method(ZipMethod::stored)));
        must(w.add("gta_sa.exe", test::random_bytes(entry_size, 1), test::with_method(ZipMethod::stored)));
        must(w.add("models/gta3.img", test::random_bytes(entry_size, 3), test::with_method(ZipMethod::stored)));
    });
}

void publish(std::string_view version, const std::string& archive)
{
    const fs::path folder = test::https_update_files();
    ASSERT_TRUE(platform::write_file_atomic(folder / "gtasa.zip", archive));
    ASSERT_TRUE(platform::write_file_atomic(folder / "version_gta.txt", version));
}

TEST(WinHttpPackageUpdate, InstallsThenFetchesOnlyTheChangedEntriesOfANewVersion)
{
    test::TempFolder root;
    const fs::path launcher = root / "launcher";
    fs::create_directories(launcher);
    const LauncherFolders folders{launcher, root / "appdata", root / "tmp"};
    const fs::path game = launcher / "Game Files";
    ProgressRecorder window;
    GameFolderGate gate;
    const auto update = [&] {
        const auto outcome = download_gta_sa(test::https_server_settings(), folders, window, gate);
        return outcome ? outcome->value_or("failed: " + outcome->error()) : std::string("no result");
    };

    publish("1.0\r\n", package(2));
    EXPECT_EQ(update(), package_installed_message);
    EXPECT_EQ(test::read_file(game / "data" / "changed.bin"), test::random_bytes(entry_size, 2));
    const auto progress = window.take();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100U);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    EXPECT_EQ(update(), already_up_to_date_message);

    publish("1.1", package(4));
    const std::size_t before = package_requests().size();
    EXPECT_EQ(update(), package_installed_message);
    EXPECT_EQ(test::read_file(game / "data" / "changed.bin"), test::random_bytes(entry_size, 4));
    EXPECT_EQ(test::read_file(game / "gta_sa.exe"), test::random_bytes(entry_size, 1));
    EXPECT_EQ(test::read_file(game / "models" / "gta3.img"), test::random_bytes(entry_size, 3));
    EXPECT_FALSE(fs::exists(launcher / "gtasa.zip"));

    // The package's end, then about the one changed entry, each as a part of the package.
    const auto requests = package_requests();
    ASSERT_GE(requests.size(), before + 2);
    std::uint64_t fetched = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].status, 206);
        if (i > before) {
            fetched += requests[i].bytes;
        }
    }
    EXPECT_GE(fetched, entry_size);
    EXPECT_LT(fetched, 2 * entry_size);
}

} // namespace
} // namespace slv
