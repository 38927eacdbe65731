// The client's settings in a real Wine prefix, the path as the client sees it, and starting the
// client (through the Wine stand-in, and with no Wine at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include "launch/client_settings.h"
#include "platform/child_process.h"
#include "platform/client_registry.h"
#include "tests/launch/launch_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/wine_stand_in.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns what it printed.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        out.append(buffer.data(), n);
    }
    ::pclose(pipe);
    return out;
}

// A private Wine prefix for one test; its wineserver is stopped at the end.
class WinePrefix {
public:
    WinePrefix()
        : m_prefix("WINEPREFIX", (m_dir / "prefix").string())
        , m_quiet("WINEDEBUG", "-all")
    {
    }
    ~WinePrefix() { (void)std::system("wineserver -k >/dev/null 2>&1"); }
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    [[nodiscard]] fs::path path() const { return m_dir / "prefix"; }

private:
    TempFolder m_dir;
    ScopedEnvironmentVariable m_prefix;
    ScopedEnvironmentVariable m_quiet;
};

TEST(ClientSettings, TheClientRunsThroughWineInItsFolderAndReadsTheSettingsWritten)
{
    ASSERT_EQ(std::system("command -v wine >/dev/null"), 0) << "Wine is not installed (scripts/install-deps.sh)";
    WinePrefix prefix;
    TempFolder dir;
    const fs::path game = dir / "Game Files";
    fs::create_directories(game);
    fs::copy_file(SLV_TEST_CLIENT_STAND_IN, game / "samp.exe");

    ASSERT_EQ(outcome(platform::write_client_registry_string("PlayerName", "old")), "ok");
    // An older value of another type is replaced.
    ASSERT_EQ(std::system(R"(wine reg add 'HKCU\Software\SAMP' /v PlayerName /t REG_DWORD /d 7 /f >/dev/null 2>&1)"), 0);
    ASSERT_EQ(outcome(set_samp_gta_path(game / "gta_sa.exe")), "ok");
    ASSERT_EQ(outcome(set_samp_player_name("  Ali Baba  ")), "ok");
    const std::string listing = run(R"(wine reg query 'HKCU\Software\SAMP' 2>/dev/null)");
    EXPECT_NE(listing.find("PlayerName    REG_SZ      Ali Baba  "), std::string::npos) << listing;

    auto child = platform::start_windows_program(game / "samp.exe", {"127.0.0.1:7777", "-zdevstack1"}, game);
    ASSERT_TRUE(child) << child.error();
    const fs::path report = game / "client-report.txt";
    // The first start in a fresh prefix takes Wine several seconds.
    for (int i = 0; i < 600 && !(fs::exists(report) && read_file(report).find("PlayerName=") != std::string::npos);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string windows_game = "Z:" + game.string();
    std::replace(windows_game.begin(), windows_game.end(), '/', '\\');
    EXPECT_EQ(read_file(report), "cwd=" + windows_game + "\narg=127.0.0.1:7777\narg=-zdevstack1\ngta_sa_exe=" +
                                     windows_game + "\\gta_sa.exe\nPlayerName=  Ali Baba  \n");
}

TEST(ClientSettings, ThePathIsTheWineDrivePathOfTheLongestMatchingDrive)
{
    TempFolder dir;
    fs::create_directories(dir / "prefix" / "dosdevices");
    fs::create_directories(dir / "drive_c");
    fs::create_symlink(dir / "drive_c", dir / "prefix" / "dosdevices" / "c:");
    fs::create_symlink("/", dir / "prefix" / "dosdevices" / "z:");
    ScopedEnvironmentVariable prefix("WINEPREFIX", (dir / "prefix").string());

    EXPECT_EQ(
        platform::client_visible_path(dir / "drive_c" / "Games" / "gta_sa.exe"), R"(C:\Games\gta_sa.exe)");
    EXPECT_EQ(platform::client_visible_path("/home/ali/Game Files/gta_sa.exe"),
        R"(Z:\home\ali\Game Files\gta_sa.exe)");
}

TEST(ClientStart, WithoutWineTheSystemsTextComesBack)
{
    TempFolder empty;
    ScopedEnvironmentVariable path("PATH", empty.path().string());
    const auto child
        = platform::start_windows_program(empty / "samp.exe", {"127.0.0.1:7777", "x"}, empty.path());
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "No such file or directory");
    const auto written = platform::write_client_registry_string("PlayerName", "Ali");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("No such file or directory"), std::string::npos) << written.error();
}

TEST(ClientStart, AnEndedClientIsReapedThoughNothingWaitsForIt)
{
    TempFolder dir;
    WineStandIn wine(dir / "bin");
    auto child = platform::start_windows_program(dir / "samp.exe", {"a b", "c"}, dir.path());
    ASSERT_TRUE(child) << child.error();
    const auto record = wine.client_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(*record,
        (std::vector<std::string>{
            fs::canonical(dir.path()).string(), (dir / "samp.exe").string(), "a b", "c"}));
    // Once the stand-in has ended, no zombie is left under its id.
    const fs::path proc = "/proc/" + std::to_string(child->pid());
    for (int i = 0; i < 500 && fs::exists(proc); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(proc));
}

} // namespace
} // namespace slv::test
