// The PLAY command from end to end on Windows: real files, the real registry, the client stand-in
// (tests/launch/client_stand_in) started by CreateProcessW, and the run's nginx (https_server.sh)
// standing in for the update server and the launcher service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <windows.h>

#include "core/json.h"
#include "launch/client_library.h"
#include "launch/launch_sequence.h"
#include "platform/files.h"
#include "storage/saved_ucp.h"
#include "tests/launch/launch_fixture.h"
#include "tests/support/dummy_process.h"
#include "tests/windows/https_fixture.h"
#include "tests/windows/program_folder.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the client stand-in wrote about its start: "arg" once per argument, in order.
std::optional<std::multimap<std::string, std::string>> client_report(const fs::path& game_dir)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const fs::path report = game_dir / "client-report.txt";
    while (!fs::exists(report)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The stand-in writes and closes the file at once; a moment more for the last line.
    std::this_thread::sleep_for(100ms);
    std::multimap<std::string, std::string> lines;
    std::istringstream in(platform::read_file(report).value_or(""));
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        lines.emplace(line.substr(0, equals), equals == std::string::npos ? "" : line.substr(equals + 1));
    }
    return lines;
}

std::vector<std::string> values_of(const std::multimap<std::string, std::string>& lines, const std::string& key)
{
    std::vector<std::string> values;
    const auto [first, last] = lines.equal_range(key);
    for (auto it = first; it != last; ++it) {
        values.push_back(it->second);
    }
    return values;
}

std::wstring wide(const std::string& utf8)
{
    return fs::u8path(utf8).wstring();
}

// The SA-MP client's player name in the registry, or none.
std::optional<std::string> registry_player_name()
{
    wchar_t value[512];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\SAMP", L"PlayerName", RRF_RT_REG_SZ, nullptr, value, &size)
        != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const auto text = fs::path(value).u8string();
    return std::string(text.begin(), text.end());
}

class Win32LaunchSequence : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_valid_game(m_folders.game_dir());
        fs::copy_file(beside_this_program(L"slv_record_client.exe"), m_folders.game_dir() / "samp.exe",
            fs::copy_options::overwrite_existing);
        fs::create_directories(https_update_files());
        write_file(https_update_files() / "ipdanport.txt", "127.0.0.1:7777\n");
        serve_library(genuine_samp_dll());
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\SAMP", L"PlayerName");

        m_settings = https_server_settings();
        m_settings.register_endpoint = https_server_url() + "/api/launcher/register";
        m_settings.launcher_key = "test-launcher-key";
        m_settings.client_argument = "test-argument";
    }

    Result<std::string> press_play(const std::string& name) { return launch_samp(m_context, name, m_sink); }

    // The launcher service's fixed reply `reply` (https_server.sh) to every registration from now on.
    void answer_registration_with(const std::string& reply)
    {
        m_settings.register_endpoint = https_server_url() + "/register-replies/" + reply;
    }

    // The update server's samp.dll; none when `body` is empty.
    static void serve_library(const std::string& body)
    {
        if (body.empty()) {
            fs::remove(https_update_files() / "samp.dll");
        } else {
            write_file(https_update_files() / "samp.dll", body);
        }
    }

    TempFolder m_dir;
    LauncherFolders m_folders{m_dir / "launcher", m_dir / "app-data", m_dir / "tmp"};
    DeploymentSettings m_settings;
    LaunchState m_state;
    ModLoaderSizeCache m_modloader{[] { return Result<std::uint64_t>(0); }};
    ManualClock m_clock;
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

TEST_F(Win32LaunchSequence, PlayStartsTheClientWithTheServerAddressTheFixedArgumentAndItsSettings)
{
    // A name of this run's own: the server's log outlives a test, and repeated runs share it.
    const std::string name = "Ali_" + m_dir.path().filename().string();
    const auto result = press_play("  " + name + "  ");
    ASSERT_EQ(result, Result<std::string>("SLV Launcher Starting."));

    EXPECT_EQ(m_sink.statuses(),
        (std::vector<std::string>{"Checking files game...", "Anti Cheat Initializing...",
            "Anti Cheat Initializing...", "Anti Cheat Initializing...", "Downloading SAMP\u2026",
            "Launch the game\u2026"}));
    EXPECT_EQ(get_saved_ucp(m_folders), name);
    const auto registrations = logged_registrations(name, 1);
    ASSERT_EQ(registrations.size(), 1U);
    EXPECT_EQ(registrations[0]["key"], "test-launcher-key");

    // The client reads the settings the launch wrote: the game's Windows path and the name as it
    // was typed.
    const auto client = client_report(m_folders.game_dir());
    ASSERT_TRUE(client) << "the client stand-in never wrote its report";
    ASSERT_EQ(values_of(*client, "cwd").size(), 1U);
    EXPECT_TRUE(fs::equivalent(wide(values_of(*client, "cwd")[0]), m_folders.game_dir()));
    EXPECT_EQ(values_of(*client, "arg"), (std::vector<std::string>{"127.0.0.1:7777", "test-argument"}));
    ASSERT_EQ(values_of(*client, "gta_sa_exe").size(), 1U);
    const std::string game_exe = values_of(*client, "gta_sa_exe")[0];
    EXPECT_EQ(game_exe.find('/'), std::string::npos) << game_exe;
    EXPECT_TRUE(fs::equivalent(wide(game_exe), m_folders.game_dir() / "gta_sa.exe")) << game_exe;
    EXPECT_EQ(values_of(*client, "PlayerName"), std::vector<std::string>{"  " + name + "  "});
    EXPECT_TRUE(samp_dll_ready(m_folders.game_dir() / "samp.dll"));

    ASSERT_EQ(m_watched.size(), 1U);
    EXPECT_EQ(m_watched[0].ucp, name);
    EXPECT_EQ(m_watched[0].generation, 1U);
    EXPECT_EQ(m_watched[0].game_dir, m_folders.game_dir());
    {
        const std::lock_guard lock(m_state.slot.mutex);
        ASSERT_TRUE(m_state.slot.child.has_value());
    }

    // A second launch after the cooldown gets the next generation and replaces the slot's child.
    fs::remove(m_folders.game_dir() / "client-report.txt");
    m_clock.advance(10s);
    ASSERT_EQ(press_play(name), Result<std::string>("SLV Launcher Starting."));
    ASSERT_EQ(m_watched.size(), 2U);
    EXPECT_EQ(m_watched[1].generation, 2U);
    EXPECT_TRUE(client_report(m_folders.game_dir()));
}

TEST_F(Win32LaunchSequence, RefusalsComeInStepOrder)
{
    // The installation test comes before the name test.
    fs::remove(m_folders.game_dir() / "gta_sa.exe");
    EXPECT_EQ(press_play(""),
        Result<std::string>(fail("GTA SA and SAMP must be inside the launcher Game Files folder.")));
    write_file(m_folders.game_dir() / "gta_sa.exe", "game");

    // A name of white space only is refused and does not start the cooldown.
    EXPECT_EQ(press_play(" \t\u3000 "), Result<std::string>(fail("Please enter your UCP name.")));

    // A registration refusal ends the launch before the client's settings, yet the cooldown has
    // started.
    answer_registration_with("suspended");
    EXPECT_EQ(press_play("Ali"), Result<std::string>(fail("  Akaun anda digantung.  ")));
    EXPECT_EQ(registry_player_name(), std::nullopt);
    EXPECT_EQ(press_play("Ali"), Result<std::string>(fail("Tunggu 10 saat sebelum tekan Play lagi.")));
    m_clock.advance(10s);
    EXPECT_EQ(press_play("Ali"), Result<std::string>(fail("  Akaun anda digantung.  ")));
    EXPECT_FALSE(fs::exists(m_folders.game_dir() / "client-report.txt"));
}

TEST_F(Win32LaunchSequence, OverlappingPressesAreToldApartByTheCooldown)
{
    answer_registration_with("suspended");
    Result<std::string> first;
    Result<std::string> second;
    std::thread a([&] { first = press_play("Ali"); });
    std::thread b([&] { second = press_play("Abu"); });
    a.join();
    b.join();
    std::vector<std::string> outcomes{first.error(), second.error()};
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes,
        (std::vector<std::string>{"  Akaun anda digantung.  ", "Tunggu 10 saat sebelum tekan Play lagi."}));
}

TEST_F(Win32LaunchSequence, AGameAlreadyRunningIsRefusedWhateverTheCaseOfItsName)
{
    DummyProcess game(m_dir.path(), "GTA_SA.EXE");
    EXPECT_EQ(press_play("Ali_Already_Running"),
        Result<std::string>(fail("Close GTA SA before launching through the launcher.")));
    EXPECT_TRUE(logged_registrations("Ali_Already_Running").empty());
}

TEST_F(Win32LaunchSequence, ClientLibraryFailuresKeepOrGainThePrefix)
{
    struct Case {
        std::string body; // empty: no file, so a 404
        const char* expected;
    };
    const Case cases[] = {
        {"", "Failed to start: Failed to Start."},
        {"<html>maintenance</html>", "samp.dll download incomplete or invalid."},
    };
    for (const auto& c : cases) {
        serve_library(c.body);
        m_clock.advance(10s);
        EXPECT_EQ(press_play("Ali"), Result<std::string>(fail(c.expected)));
        EXPECT_FALSE(fs::exists(m_folders.game_dir() / "client-report.txt"));
    }
}

} // namespace
} // namespace slv::test
