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
#include "tests/launch/launch_sequence_cases.h"
#include "tests/support/dummy_process.h"
#include "tests/support/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_deployment.h"
#include "tests/support/wine_stand_in.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LaunchSequenceTest : public LaunchSequenceCases {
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
        // A handler is used here instead of serve(), because the status and body must be able to
        // change after the server has started.
        m_server.routes().Get(
            "/PC-Update1.5/samp.dll", [this](const httplib::Request&, httplib::Response& res) {
                const std::lock_guard lock(m_mutex);
                res.status = m_dll_status;
                res.set_content(m_dll_body, "application/octet-stream");
            });
        m_server.start();
        // This fills the base's existing m_settings instead of making a new object, since
        // m_context was constructed from that member before SetUp() ran.
        m_settings = test_deployment(m_server.host());
    }

    void refuse_registrations() override
    {
        const std::lock_guard lock(m_mutex);
        m_register_status = 403;
        // The two leading spaces are intended. refusal_message() repeats this text with them, so
        // the two must be changed together.
        m_register_body = R"({"ok":false,"error":"  Akaun digantung."})";
    }
    [[nodiscard]] std::string refusal_message() const override { return "  Akaun digantung."; }

    void serve_library(int status, const std::string& body) override
    {
        const std::lock_guard lock(m_mutex);
        m_dll_status = status;
        m_dll_body = body;
    }

    bool client_started() override { return fs::exists(m_dir / "wine-bin" / "client.log"); }
    bool client_settings_written() override { return !m_wine.registry_writes().empty(); }
    // The name is ignored. SetUp() adds one POST route, the registration, so a recorded POST of
    // any content counts, and the answer cannot tell two names apart.
    bool registration_sent(const std::string& /*name*/) override
    {
        const auto requests = m_server.requests();
        return std::any_of(
            requests.begin(), requests.end(), [](const RecordedRequest& r) { return r.method == "POST"; });
    }

    // Base class members are constructed first, so m_dir already exists when this path is formed.
    // client_started() looks for its log in the same folder.
    WineStandIn m_wine{m_dir / "wine-bin"};
    HttpsTestServer m_server;
    std::mutex m_mutex;
    int m_register_status = 200;
    std::string m_register_body = R"({"ok":true})";
    int m_dll_status = 200;
    std::string m_dll_body = genuine_samp_dll();
};

TEST_F(LaunchSequenceTest, PlayStartsTheClientThroughWineWithTheServerAddressAndTheFixedArgument)
{
    const auto result = press_play("  Ali_Baba  ");
    ASSERT_EQ(result, Result<std::string>("SLV Launcher Starting."));

    // The whole list is compared, so the order counts and so do the three equal anti-cheat lines:
    // dropping or adding one repeat fails the test.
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

    // Wine shows the Unix root as drive Z:, so /tmp/x/gta_sa.exe is expected as
    // Z:\tmp\x\gta_sa.exe. Registry import text doubles each backslash inside a quoted value,
    // which makes it Z:\\tmp\\x\\gta_sa.exe in the recorded lines.
    const std::string game_exe = "Z:" + (m_folders.game_dir() / "gta_sa.exe").string();
    std::string windows_exe = game_exe;
    std::replace(windows_exe.begin(), windows_exe.end(), '/', '\\');
    std::string escaped_exe;
    for (const char c : windows_exe) {
        escaped_exe += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    // Both settings in one run of Wine's registry tool.
    EXPECT_EQ(m_wine.registry_writes(),
        (std::vector<std::string>{"[reg][import]", "Windows Registry Editor Version 5.00",
            "[HKEY_CURRENT_USER\\Software\\SAMP]", "\"gta_sa_exe\"=\"" + escaped_exe + "\"",
            "\"PlayerName\"=\"  Ali_Baba  \""}));

    const auto client = m_wine.client_record();
    ASSERT_TRUE(client);
    // The first entry is the game folder with symbolic links resolved, while the program path
    // keeps the form that m_folders gives.
    EXPECT_EQ(*client,
        (std::vector<std::string>{fs::canonical(m_folders.game_dir()).string(),
            (m_folders.game_dir() / "samp.exe").string(), "127.0.0.1:7777", "test-argument"}));
    EXPECT_TRUE(samp_dll_ready(m_folders.game_dir() / "samp.dll"));

    ASSERT_EQ(m_watched.size(), 1U);
    EXPECT_EQ(m_watched[0].ucp, "Ali_Baba");
    EXPECT_EQ(m_watched[0].generation, 1U);
    EXPECT_EQ(m_watched[0].game_dir, m_folders.game_dir());
    {
        // The slot is read under its own mutex. The block ends the lock before the second launch,
        // which has to replace this child itself.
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
    // The steps are in the base class. This wrapper is needed because GoogleTest creates an object
    // of the fixture named in TEST_F, and the base is abstract.
    refusals_come_in_step_order();
}

TEST_F(LaunchSequenceTest, OverlappingPressesAreToldApartByTheCooldown)
{
    overlapping_presses_are_told_apart_by_the_cooldown();
}

TEST_F(LaunchSequenceTest, AGameAlreadyRunningIsRefusedWhateverTheCaseOfItsName)
{
    a_game_already_running_is_refused_whatever_the_case_of_its_name();
}

TEST_F(LaunchSequenceTest, ClientLibraryFailuresKeepOrGainThePrefix)
{
    client_library_failures_keep_or_gain_the_prefix();
}

TEST_F(LaunchSequenceTest, ClientSettingsFailureEndsTheLaunchWithWinesText)
{
    ScopedEnvironmentVariable failing("SLV_FAKE_WINE_REG_STATUS", "3");
    const auto result = press_play("Ali");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("status 3"), std::string::npos) << result.error();
}

// The remaining time is cut down to whole seconds and then raised to at least 1. After 1 ns,
// 9.999999999 s remain and the text says 9; after 9999999999 ns, 1 ns remains, which would be 0
// and is shown as 1.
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
