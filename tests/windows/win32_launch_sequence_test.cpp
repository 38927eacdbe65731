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
#include "tests/launch/launch_sequence_cases.h"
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
    // The stand-in renames its report into place once written, so what exists is complete.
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

class Win32LaunchSequence : public LaunchSequenceCases {
protected:
    void SetUp() override
    {
        install_valid_game(m_folders.game_dir());
        fs::copy_file(beside_this_program(L"slv_record_client.exe"), m_folders.game_dir() / "samp.exe",
            fs::copy_options::overwrite_existing);
        fs::create_directories(https_update_files());
        write_file(https_update_files() / "ipdanport.txt", "127.0.0.1:7777\n");
        serve_library(200, genuine_samp_dll());
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\SAMP", L"PlayerName");

        m_settings = https_server_settings();
        m_settings.register_endpoint = https_server_url() + "/api/launcher/register";
        m_settings.launcher_key = "test-launcher-key";
        m_settings.client_argument = "test-argument";
    }

    // The launcher service's fixed reply "suspended" (https_server.sh) to every registration.
    void refuse_registrations() override
    {
        m_settings.register_endpoint = https_server_url() + "/register-replies/suspended";
    }
    [[nodiscard]] std::string refusal_message() const override { return "  Akaun anda digantung.  "; }

    // The run's nginx serves files only: any status but 200 is a missing samp.dll, so a 404.
    void serve_library(int status, const std::string& body) override
    {
        if (status != 200) {
            fs::remove(https_update_files() / "samp.dll");
        } else {
            write_file(https_update_files() / "samp.dll", body);
        }
    }

    bool client_started() override { return fs::exists(m_folders.game_dir() / "client-report.txt"); }
    bool client_settings_written() override { return registry_player_name().has_value(); }
    bool registration_sent(const std::string& name) override { return !logged_registrations(name).empty(); }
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
    refusals_come_in_step_order();
}

TEST_F(Win32LaunchSequence, OverlappingPressesAreToldApartByTheCooldown)
{
    overlapping_presses_are_told_apart_by_the_cooldown();
}

TEST_F(Win32LaunchSequence, AGameAlreadyRunningIsRefusedWhateverTheCaseOfItsName)
{
    a_game_already_running_is_refused_whatever_the_case_of_its_name();
}

TEST_F(Win32LaunchSequence, ClientLibraryFailuresKeepOrGainThePrefix)
{
    client_library_failures_keep_or_gain_the_prefix();
}

} // namespace
} // namespace slv::test
