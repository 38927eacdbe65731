// The Windows launcher's own update against a real nginx: the installer of a newer launcher is
// fetched once, resumed after a break, kept only when it is the signed one, checked again before
// it runs, and an update that did not install is told once and not tried again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/release_tools.h"
#include "app/launcher_commands.h"
#include "app/launcher_self_update.h"
#include "install/launcher_release.h"
#include "install/launcher_update.h"
#include "install/release_manifest.h"
#include "platform/sha256.h"
#include "shell/command_dispatcher.h"
#include "shell/worker_pool.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/environment.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"

namespace slv {
namespace {

namespace fs = std::filesystem;

class ClearProxy : public ::testing::Environment {
public:
    void SetUp() override { test::clear_proxy_environment(); }
};
[[maybe_unused]] const auto* const proxy_cleared = ::testing::AddGlobalTestEnvironment(new ClearProxy);

constexpr auto windows = platform::LauncherUpdateRoad::windows_installer;
constexpr std::string_view running = "0.1.0";
constexpr std::string_view installer_name = "SolvaneRoleplayLauncher-setup.exe";

int count(const std::string& text, std::string_view what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class LauncherUpdate : public ::testing::Test {
public:
    LauncherUpdate()
    {
        const MinisignKeyFiles files = make_minisign_key_pair().value();
        secret = parse_minisign_secret_key(files.secret_key).value();
        settings.release_public_key = files.public_key;
        key = parse_minisign_public_key(files.public_key).value();
    }

    fs::path published(std::string_view file) const { return nginx.root() / "PC-Update1.5" / file; }

    // Publishes `bytes` as the installer of launcher `version` in release `number`, signed with
    // the digest and size of `signed_bytes` (the bytes themselves unless a test tampers).
    // `lowest`, when given, is the lowest launcher allowed to play, on both systems.
    void publish(std::string_view version, std::uint64_t number, const std::string& bytes,
        const std::string* signed_bytes = nullptr, std::string_view lowest = "0.0.1")
    {
        const std::string& named = signed_bytes ? *signed_bytes : bytes;
        test::write_file(published(installer_name), bytes);
        ReleaseManifest manifest;
        manifest.release = number;
        manifest.channel = release_channel(settings);
        manifest.version = "1.0";
        manifest.package = {"gtasa.zip", 1, platform::sha256("p")};
        manifest.client_library = {"samp.dll", 1, platform::sha256("s")};
        manifest.launcher = LauncherRelease{std::string(version),
            LauncherBuild{{std::string(installer_name), named.size(), platform::sha256(named)}, std::string(lowest)},
            LauncherBuild{{"solvane-roleplay-launcher.deb", 10, platform::sha256("deb")}, std::string(lowest)}};
        const std::string text = release_manifest_text(manifest);
        test::write_file(published("release.json"), text);
        test::write_file(published("release.json.minisig"), minisign_sign(secret, text, "t"));
    }

    Result<LauncherUpdateCheck> check(const std::function<bool()>& stopped = {})
    {
        auto client = make_http_client(settings, 30);
        if (!client) {
            return fail(client.error());
        }
        return check_launcher_update(*client, settings, key, data, windows, running, ++stamp, stopped);
    }

    std::optional<WaitingLauncherUpdate> waiting(std::string_view version = running)
    {
        return waiting_launcher_update(settings, key, data, windows, version);
    }

    fs::path update_dir() const { return data / launcher_update_folder_name; }
    fs::path part_file(const std::string& bytes) const
    {
        return update_dir() / (platform::to_hex(platform::sha256(bytes)) + ".part");
    }

    test::NginxServer nginx;
    DeploymentSettings settings = test::test_deployment(nginx.host());
    MinisignSecretKey secret;
    MinisignPublicKey key;
    test::TempFolder folder;
    fs::path data = folder / "data";
    std::uint64_t stamp = 1'800'000'000;
    const std::string installer = "MZ" + test::random_bytes(700'000, 11);
};

TEST_F(LauncherUpdate, ANewerLauncherIsFetchedOnceAndWaitsCheckedForTheNextStart)
{
    publish("0.2.0", 1, installer);
    ASSERT_EQ(check(), LauncherUpdateCheck::waiting);
    const auto update = waiting();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "0.2.0");
    EXPECT_EQ(test::read_file(update->installer), installer);
    EXPECT_EQ(update->installer.parent_path(), update_dir());

    // Nothing new: one small request, and the installer is not fetched again.
    const std::string before = nginx.access_log();
    ASSERT_EQ(check(), LauncherUpdateCheck::waiting);
    const std::string after = nginx.access_log().substr(before.size());
    EXPECT_EQ(count(after, "\n"), 1) << after;
    EXPECT_EQ(count(after, "/release.json?"), 1) << after;

    // The launcher it names, once running, finds nothing left to install.
    EXPECT_FALSE(waiting("0.2.0"));
    EXPECT_FALSE(fs::exists(update->installer));
}

TEST_F(LauncherUpdate, ALauncherThatIsNotNewerIsNeverFetched)
{
    for (const std::string_view version : {"0.1.0", "0.0.9", "0.1"}) {
        SCOPED_TRACE(version);
        publish(version, 1, installer);
        EXPECT_EQ(check(), LauncherUpdateCheck::no_newer_launcher);
        EXPECT_FALSE(waiting());
    }
    EXPECT_EQ(nginx.access_log().find(installer_name), std::string::npos);

    // A release that no longer names a newer launcher takes the waiting installer with it.
    publish("0.2.0", 2, installer);
    ASSERT_EQ(check(), LauncherUpdateCheck::waiting);
    publish("0.1.0", 3, installer);
    EXPECT_EQ(check(), LauncherUpdateCheck::no_newer_launcher);
    EXPECT_FALSE(fs::exists(update_dir() / installer_name));
}

// Whatever is not the signed installer is not kept: another file on the server, one of another
// size, and one changed on disk after it was checked; nor one the release's signature no longer
// vouches for.
TEST_F(LauncherUpdate, AnInstallerThatIsNotTheSignedOneIsNeitherKeptNorRun)
{
    std::string tampered = installer;
    tampered[5000] = static_cast<char>(tampered[5000] ^ 0x01);
    publish("0.2.0", 1, tampered, &installer);
    EXPECT_FALSE(check());
    EXPECT_FALSE(waiting());
    EXPECT_FALSE(fs::exists(update_dir() / installer_name));
    EXPECT_FALSE(fs::exists(part_file(installer)));

    const std::string longer = installer + "x";
    publish("0.2.0", 2, longer, &installer);
    EXPECT_FALSE(check());
    EXPECT_FALSE(fs::exists(update_dir() / installer_name));

    publish("0.2.0", 3, installer);
    ASSERT_EQ(check(), LauncherUpdateCheck::waiting);
    test::write_file(update_dir() / installer_name, tampered);
    EXPECT_FALSE(waiting());
    EXPECT_FALSE(fs::exists(update_dir() / installer_name));

    ASSERT_EQ(check(), LauncherUpdateCheck::waiting);
    std::string seen = test::read_file(update_dir() / "seen.json");
    seen.replace(seen.find("0.2.0"), 5, "0.3.0");
    test::write_file(update_dir() / "seen.json", seen);
    EXPECT_FALSE(waiting());
    EXPECT_FALSE(fs::exists(update_dir() / installer_name));
}

TEST_F(LauncherUpdate, AReleaseSignedByAnotherKeyOrForAnotherChannelFetchesNothing)
{
    const MinisignSecretKey other = parse_minisign_secret_key(make_minisign_key_pair().value().secret_key).value();
    publish("0.2.0", 1, installer);
    const std::string text = test::read_file(published("release.json"));
    test::write_file(published("release.json.minisig"), minisign_sign(other, text, "t"));
    EXPECT_EQ(check(), fail(std::string(release_unverified_message)));

    publish("0.2.0", 1, installer);
    auto manifest = parse_release_manifest(test::read_file(published("release.json"))).value();
    manifest.channel = "updates.example.org/PC-Update1.5";
    const std::string foreign = release_manifest_text(manifest);
    test::write_file(published("release.json"), foreign);
    test::write_file(published("release.json.minisig"), minisign_sign(secret, foreign, "t"));
    EXPECT_EQ(check(), fail(std::string(release_channel_mismatch_message)));
    EXPECT_EQ(nginx.access_log().find(installer_name), std::string::npos);
}

// A download that broke off, or that the launcher stopped as it closed, goes on from where it
// was; a kept part that is not the installer's start is found out by the digest and fetched anew.
TEST_F(LauncherUpdate, ABrokenDownloadIsResumedAndAWrongPartIsFetchedAgain)
{
    publish("0.2.0", 1, installer);
    int pieces = 0;
    EXPECT_FALSE(check([&] { return ++pieces > 3; }));
    ASSERT_TRUE(fs::exists(part_file(installer)));
    const auto kept = fs::file_size(part_file(installer));
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, installer.size());
    EXPECT_FALSE(waiting());

    ASSERT_EQ(check(), LauncherUpdateCheck::waiting);
    EXPECT_NE(nginx.access_log().find(" 206 "), std::string::npos);
    EXPECT_EQ(test::read_file(update_dir() / installer_name), installer);
    EXPECT_FALSE(fs::exists(part_file(installer)));

    // A part whose bytes are not the installer's: refused at the end, then fetched whole.
    const std::string next = "MZ" + test::random_bytes(400'000, 12);
    publish("0.3.0", 2, next);
    test::write_file(part_file(next), test::random_bytes(100'000, 13));
    EXPECT_FALSE(check());
    EXPECT_FALSE(fs::exists(part_file(next)));
    ASSERT_EQ(check(), LauncherUpdateCheck::waiting);
    EXPECT_EQ(test::read_file(update_dir() / installer_name), next);
}

TEST_F(LauncherUpdate, AnUpdateThatDidNotInstallIsToldOnceAndNotTriedAgain)
{
    publish("0.2.0", 1, installer);
    ASSERT_EQ(check(), LauncherUpdateCheck::waiting);
    const auto update = waiting();
    ASSERT_TRUE(update);

    // A start that fails takes its note back: nothing to tell at the next start.
    EXPECT_FALSE(start_launcher_update(data, *update, [](const fs::path&) -> Result<void> { return fail("no"); }));
    EXPECT_FALSE(settle_launcher_update(data, running));
    ASSERT_TRUE(waiting());

    std::vector<fs::path> started;
    ASSERT_TRUE(start_launcher_update(data, *update, [&](const fs::path& path) -> Result<void> {
        started.push_back(path);
        return {};
    }));
    EXPECT_EQ(started, std::vector<fs::path>{update->installer});

    // The next start is still 0.1.0: the installer did not install.
    EXPECT_EQ(settle_launcher_update(data, running),
        std::string(launcher_update_failed_start) + "0.2.0" + std::string(launcher_update_failed_end));
    EXPECT_FALSE(settle_launcher_update(data, running));
    EXPECT_FALSE(waiting());
    const std::string before = nginx.access_log();
    EXPECT_EQ(check(), LauncherUpdateCheck::refused);
    EXPECT_EQ(nginx.access_log().find(installer_name, before.size()), std::string::npos);

    // Another installer is tried; once it has installed, its files go.
    const std::string fixed = "MZ" + test::random_bytes(500'000, 14);
    publish("0.2.1", 2, fixed);
    ASSERT_EQ(check(), LauncherUpdateCheck::waiting);
    const auto second = waiting();
    ASSERT_TRUE(second);
    ASSERT_TRUE(start_launcher_update(data, *second, [](const fs::path&) -> Result<void> { return {}; }));
    EXPECT_FALSE(settle_launcher_update(data, "0.2.1"));
    EXPECT_FALSE(fs::exists(update_dir() / installer_name));
    EXPECT_FALSE(fs::exists(update_dir() / "attempt"));
    EXPECT_FALSE(fs::exists(update_dir() / "failed"));
}

class PageStatuses : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override
    {
        if (event == play_status_event) {
            const std::lock_guard lock(m_lock);
            // A notice stays on the page until the next PLAY; a plain status is the flow's.
            m_statuses.push_back(payload.is_object() ? "notice: " + payload.value("notice", std::string())
                                                     : payload.get<std::string>());
        }
    }
    std::vector<std::string> statuses() const
    {
        const std::lock_guard lock(m_lock);
        return m_statuses;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_statuses;
};

// The program's side: only a launcher our installer installed updates itself; the check runs in
// the background, a waiting installer runs at the next start (or at close), and one that did not
// install is told on the page once.
TEST_F(LauncherUpdate, TheProgramRunsAWaitingInstallerAtItsNextStartOnlyWhereTheInstallerPutIt)
{
    const LauncherFolders folders{folder / "program", folder / "appdata", folder / "tmp"};
    data = folders.data_dir();
    fs::create_directories(folder / "program");
    std::vector<fs::path> started;
    const auto setup = [&] {
        SelfUpdateSetup s;
        s.road = windows;
        s.running = std::string(running);
        s.program_dir = folder / "program";
        s.start = [&](const fs::path& path) -> Result<void> {
            started.push_back(path);
            return {};
        };
        return s;
    };
    publish("0.2.0", 1, installer);

    // An unpacked copy (no uninstaller beside it), and Debian's road, never update themselves.
    EXPECT_FALSE(LauncherSelfUpdate(settings, folders, setup()).enabled());
    SelfUpdateSetup debian = setup();
    debian.road = platform::LauncherUpdateRoad::debian_package;
    test::write_file(folder / "program" / "uninstall.exe", "MZ");
    EXPECT_FALSE(LauncherSelfUpdate(settings, folders, debian).enabled());

    auto page = std::make_shared<PageStatuses>();
    {
        LauncherSelfUpdate first(settings, folders, setup());
        ASSERT_TRUE(first.enabled());
        EXPECT_FALSE(first.apply_waiting());
        first.start_check(page);
        // The check is on its own thread, and the program reads the update's files only under the
        // check's lock: the test looks at the folder alone (the installer is kept with one
        // rename) and lets the check end, as the instance's end waits for it, before it reads.
        const fs::path kept = update_dir() / installer_name;
        for (int i = 0; i < 1200 && !fs::exists(kept); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(started.empty());
    }
    ASSERT_TRUE(waiting());
    {
        LauncherSelfUpdate next_start(settings, folders, setup());
        EXPECT_TRUE(next_start.apply_waiting());
        ASSERT_EQ(started, std::vector<fs::path>{update_dir() / installer_name});
    }
    {
        // The installer did not install: the start after it says so on the page, once.
        LauncherSelfUpdate after(settings, folders, setup());
        EXPECT_FALSE(after.apply_waiting());
        after.start_check(page);
        EXPECT_EQ(page->statuses(),
            std::vector<std::string>{"notice: " + std::string(launcher_update_failed_start) + "0.2.0" + std::string(launcher_update_failed_end)});
        EXPECT_FALSE(after.stop_and_apply());
    }
    EXPECT_EQ(started.size(), 1u);
}

// PLAY refused because this launcher is too old: a newer one already downloaded is installed at
// once, rather than at the next start.
TEST_F(LauncherUpdate, ALauncherTooOldToPlayInstallsTheWaitingUpdateWhenPlayIsPressed)
{
    const LauncherFolders folders{folder / "program", folder / "appdata", folder / "tmp"};
    data = folders.data_dir();
    fs::create_directories(folder / "program");
    test::write_file(folder / "program" / "uninstall.exe", "MZ");
    std::vector<fs::path> started;
    SelfUpdateSetup setup;
    setup.road = windows;
    setup.running = std::string(running);
    setup.program_dir = folder / "program";
    setup.start = [&](const fs::path& path) -> Result<void> {
        started.push_back(path);
        return {};
    };
    LauncherSelfUpdate self_update(settings, folders, setup);

    // Every launcher this build can be is below the lowest one allowed.
    test::write_file(published("version_gta.txt"), "1.0\n");
    publish("999.0.0", 1, installer, nullptr, "999.0.0");
    ASSERT_EQ(check(), LauncherUpdateCheck::waiting);

    WorkerPool pool{1};
    CommandDispatcher dispatcher{pool};
    GameFolderGate gate;
    int too_old = 0;
    register_launcher_commands(dispatcher, settings, folders, gate, nullptr, [&] {
        ++too_old;
        EXPECT_TRUE(self_update.stop_and_apply());
    });
    auto reply = std::make_shared<std::promise<Result<Json>>>();
    auto answered = reply->get_future();
    dispatcher.dispatch_command("download_gta_sa", Json::object(), std::make_shared<PageStatuses>(),
        [reply](Result<Json> outcome) { reply->set_value(std::move(outcome)); });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answered.get(), fail(std::string(launcher_too_old_message)));
    EXPECT_EQ(too_old, 1);
    EXPECT_EQ(started, std::vector<fs::path>{update_dir() / installer_name});
}

} // namespace
} // namespace slv
