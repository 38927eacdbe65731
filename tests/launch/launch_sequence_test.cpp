// The PLAY command from end to end on one machine: real files, real processes, an HTTPS server
// standing in for the update server and the launcher service, and a Wine stand-in that records
// what the launch asks of Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "launch/client_library.h"
#include "launch/launch_sequence.h"
#include "storage/saved_ucp.h"
#include "tests/launch/launch_fixture.h"
#include "tests/support/dummy_process.h"
#include "tests/support/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_deployment.h"
#include "tests/support/wine_stand_in.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LaunchSequenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_proxy_environment();
        install_valid_game(m_folders.game_dir());
        m_server.routes().Post(
            "/api/launcher/register", [this](const httplib::Request&, httplib::Response& res) {
                const std::lock_guard lock(m_mutex);
                res.status = m_register_status;
                res.set_content(m_register_body, "application/json");
            });
        m_server.serve("/PC-Update1.5/ipdanport.txt", "127.0.0.1:7777\n");
        m_server.routes().Get(
            "/PC-Update1.5/samp.dll", [this](const httplib::Request&, httplib::Response& res) {
                const std::lock_guard lock(m_mutex);
                res.status = m_dll_status;
                res.set_content(m_dll_body, "application/octet-stream");
            });
        m_server.start();
        m_settings = test_deployment(m_server.host());
    }

    Result<std::string> press_play(const std::string& name) { return launch_samp(m_context, name, m_sink); }

    void answer_registration(int status, std::string body)
    {
        const std::lock_guard lock(m_mutex);
        m_register_status = status;
        m_register_body = std::move(body);
    }

    void answer_library(int status, std::string body)
    {
        const std::lock_guard lock(m_mutex);
        m_dll_status = status;
        m_dll_body = std::move(body);
    }

    TempFolder m_dir;
    LauncherFolders m_folders{m_dir / "launcher", m_dir / "app-data", m_dir / "tmp"};
    WineStandIn m_wine{m_dir / "wine-bin"};
    HttpsTestServer m_server;
    DeploymentSettings m_settings;
    LaunchState m_state;
    ModLoaderSizeCache m_modloader{[] { return Result<std::uint64_t>(0); }};
    ManualClock m_clock;
    std::mutex m_mutex;
    int m_register_status = 200;
    std::string m_register_body = R"({"ok":true})";
    int m_dll_status = 200;
    std::string m_dll_body = genuine_samp_dll();
    std::vector<RecordedAlert> m_alerts;
    std::vector<LaunchedGame> m_watched;
    RecordingSink m_sink;
    LaunchContext m_context{m_settings, m_folders, m_state, m_modloader, m_clock,
        [this](std::string_view ucp, std::string_view hwid, std::string_view reason) {
            m_alerts.push_back({std::string(ucp), std::string(hwid), std::string(reason)});
        },
        own_children_snapshot,
        [this](const LaunchContext&, const LaunchedGame& game) { m_watched.push_back(game); }};
};

TEST_F(LaunchSequenceTest, PlayStartsTheClientThroughWineWithTheServerAddressAndTheFixedArgument)
{
    const auto result = press_play("  Ali_Baba  ");
    ASSERT_EQ(result, Result<std::string>("SLV Launcher Starting."));

    EXPECT_EQ(m_sink.statuses(),
        (std::vector<std::string>{"Checking files game...", "Anti Cheat Initializing...",
            "Anti Cheat Initializing...", "Anti Cheat Initializing...", "Downloading SAMP\u2026",
            "Launch the game\u2026"}));
    // The trimmed name is saved and registered; the registry gets the name as it was sent.
    EXPECT_EQ(get_saved_ucp(m_folders), "Ali_Baba");
    const auto requests = m_server.requests();
    const auto registration = std::find_if(
        requests.begin(), requests.end(), [](const RecordedRequest& r) { return r.method == "POST"; });
    ASSERT_NE(registration, requests.end());
    EXPECT_EQ(Json::parse(registration->body)["ucp_name"], "Ali_Baba");
    EXPECT_EQ(registration->headers.find("X-Launcher-Key")->second, "test-launcher-key");

    const std::string game_exe = "Z:" + (m_folders.game_dir() / "gta_sa.exe").string();
    std::string windows_exe = game_exe;
    std::replace(windows_exe.begin(), windows_exe.end(), '/', '\\');
    EXPECT_EQ(m_wine.registry_writes(),
        (std::vector<std::string>{
            "[reg][add][HKCU\\Software\\SAMP][/v][gta_sa_exe][/t][REG_SZ][/d][" + windows_exe + "][/f]",
            "[reg][add][HKCU\\Software\\SAMP][/v][PlayerName][/t][REG_SZ][/d][  Ali_Baba  ][/f]"}));

    const auto client = m_wine.client_record();
    ASSERT_TRUE(client);
    EXPECT_EQ(*client,
        (std::vector<std::string>{fs::canonical(m_folders.game_dir()).string(),
            (m_folders.game_dir() / "samp.exe").string(), "127.0.0.1:7777", "test-argument"}));
    EXPECT_TRUE(samp_dll_ready(m_folders.game_dir() / "samp.dll"));

    ASSERT_EQ(m_watched.size(), 1U);
    EXPECT_EQ(m_watched[0].ucp, "Ali_Baba");
    EXPECT_EQ(m_watched[0].generation, 1U);
    EXPECT_EQ(m_watched[0].game_dir, m_folders.game_dir());
    {
        const std::lock_guard lock(m_state.slot.mutex);
        ASSERT_TRUE(m_state.slot.child.has_value());
    }

    // A second launch after the cooldown gets the next generation and replaces the slot's child.
    m_clock.advance(10s);
    ASSERT_TRUE(press_play("Ali_Baba"));
    ASSERT_EQ(m_watched.size(), 2U);
    EXPECT_EQ(m_watched[1].generation, 2U);
}

TEST_F(LaunchSequenceTest, RefusalsComeInStepOrder)
{
    // The installation test comes before the name test.
    fs::remove(m_folders.game_dir() / "gta_sa.exe");
    EXPECT_EQ(press_play(""),
        Result<std::string>(fail("GTA SA and SAMP must be inside the launcher Game Files folder.")));
    write_file(m_folders.game_dir() / "gta_sa.exe", "game");
    fs::remove(m_folders.game_dir() / "samp.exe");
    EXPECT_EQ(press_play("Ali"),
        Result<std::string>(fail("GTA SA and SAMP must be inside the launcher Game Files folder.")));
    write_file(m_folders.game_dir() / "samp.exe", "client");

    // A name of white space only is refused and does not start the cooldown.
    EXPECT_EQ(press_play(" \t\u3000 "), Result<std::string>(fail("Please enter your UCP name.")));

    // A registration refusal ends the launch, yet the cooldown has started.
    answer_registration(403, R"({"ok":false,"error":"  Akaun digantung."})");
    EXPECT_EQ(press_play("Ali"), Result<std::string>(fail("  Akaun digantung.")));
    EXPECT_TRUE(m_wine.registry_writes().empty());

    struct Press {
        std::chrono::milliseconds after_first;
        const char* expected;
    };
    const Press presses[] = {
        {0ms, "Tunggu 10 saat sebelum tekan Play lagi."},
        {300ms, "Tunggu 9 saat sebelum tekan Play lagi."},
        {3200ms, "Tunggu 6 saat sebelum tekan Play lagi."},
        {9990ms, "Tunggu 1 saat sebelum tekan Play lagi."},
    };
    auto elapsed = 0ms;
    for (const auto& press : presses) {
        m_clock.advance(press.after_first - elapsed);
        elapsed = press.after_first;
        EXPECT_EQ(press_play("Ali"), Result<std::string>(fail(press.expected))) << press.after_first.count();
    }
    // At exactly ten seconds the press passes the cooldown and reaches registration again.
    m_clock.advance(10s - elapsed);
    EXPECT_EQ(press_play("Ali"), Result<std::string>(fail("  Akaun digantung.")));
}

TEST_F(LaunchSequenceTest, OverlappingPressesAreToldApartByTheCooldown)
{
    answer_registration(200, R"({"ok":false,"error":"Penuh."})");
    Result<std::string> first;
    Result<std::string> second;
    std::thread a([&] { first = press_play("Ali"); });
    std::thread b([&] { second = press_play("Abu"); });
    a.join();
    b.join();
    std::vector<std::string> outcomes{first.error(), second.error()};
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"Penuh.", "Tunggu 10 saat sebelum tekan Play lagi."}));
}

TEST_F(LaunchSequenceTest, AGameAlreadyRunningIsRefusedWhateverTheCaseOfItsName)
{
    DummyProcess game(m_dir.path(), "GTA_SA.EXE");
    EXPECT_EQ(
        press_play("Ali"), Result<std::string>(fail("Close GTA SA before launching through the launcher.")));
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(LaunchSequenceTest, ClientLibraryFailuresKeepOrGainThePrefix)
{
    struct Case {
        int status;
        std::string body;
        const char* expected;
    };
    const Case cases[] = {
        {404, "not here", "Failed to start: Failed to Start."},
        {200, "<html>maintenance</html>", "samp.dll download incomplete or invalid."},
    };
    for (const auto& c : cases) {
        answer_library(c.status, c.body);
        m_clock.advance(10s);
        EXPECT_EQ(press_play("Ali"), Result<std::string>(fail(c.expected)));
        EXPECT_FALSE(fs::exists(m_dir / "wine-bin" / "client.log"));
    }
}

TEST_F(LaunchSequenceTest, ClientSettingsFailureEndsTheLaunchWithWinesText)
{
    ScopedEnvironmentVariable failing("SLV_FAKE_WINE_REG_STATUS", "3");
    const auto result = press_play("Ali");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("status 3"), std::string::npos) << result.error();
}

TEST(LaunchCooldown, WholeSecondsLeftButAtLeastOne)
{
    struct Case {
        std::chrono::nanoseconds elapsed;
        const char* expected;
    };
    const Case cases[] = {
        {0ns, "Tunggu 10 saat sebelum tekan Play lagi."},
        {1ns, "Tunggu 9 saat sebelum tekan Play lagi."},
        {9999999999ns, "Tunggu 1 saat sebelum tekan Play lagi."},
        {9s, "Tunggu 1 saat sebelum tekan Play lagi."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cooldown_message(c.elapsed), c.expected);
    }
}

} // namespace
} // namespace slv::test
