// The client's settings in a real Wine prefix, the path as the client sees it, Wine made ready
// ahead of a launch, and starting the client (through the Wine stand-in, and with no Wine at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include <sys/stat.h>

#include "launch/client_settings.h"
#include "platform/child_process.h"
#include "platform/client_runtime.h"
#include "platform/client_registry.h"
#include "tests/launch/launch_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/wine_stand_in.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

std::string hex(unsigned long long value)
{
    std::array<char, 32> text{};
    (void)std::snprintf(text.data(), text.size(), "%llx", value);
    return text.data();
}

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

// Names typed by anyone reach the registry exactly as typed, and none of them can add a key or
// a value of its own to the settings file that Wine imports.
TEST(ClientSettings, BothSettingsInOneWriteHoldAnyNameExactly)
{
    ASSERT_EQ(std::system("command -v wine >/dev/null"), 0) << "Wine is not installed (scripts/install-deps.sh)";
    WinePrefix prefix;
    const std::string game_exe = "/srv/Game \"Files\"/gta_sa.exe";
    const std::string names[] = {
        "  Ali Baba  ",
        "Ali\"\r\n\"Injected\"=\"1",
        "Ali\n[HKEY_CURRENT_USER\\Software\\Evil]\n\"x\"=\"y\"",
        "Ali\\",
        "Ali\"",
        "\\\"\\n\tAli\x01",
    };
    for (const std::string& name : names) {
        ASSERT_EQ(outcome(set_samp_client_settings(game_exe, name)), "ok") << name;
        const std::string listing = run(R"(wine reg query 'HKCU\Software\SAMP' 2>/dev/null)");
        // The tool prints a value's line breaks as they are.
        EXPECT_EQ(listing,
            "\r\nHKEY_CURRENT_USER\\Software\\SAMP\r\n    gta_sa_exe    REG_SZ    Z:\\srv\\Game \"Files\"\\gta_sa.exe\r\n"
            "    PlayerName    REG_SZ    " + name + "\r\n\r\n")
            << name;
    }
    EXPECT_NE(std::system(R"(wine reg query 'HKCU\Software\Evil' >/dev/null 2>&1)"), 0);

    // A NUL would end the value early: it is refused before Wine runs, the old values stay.
    const auto refused = set_samp_client_settings(game_exe, std::string("Ali\0Baba", 8));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("NUL"), std::string::npos) << refused.error();
    EXPECT_NE(run(R"(wine reg query 'HKCU\Software\SAMP' /v PlayerName 2>/dev/null)").find(names[5]), std::string::npos);
}

// Whether a Wine server runs for `prefix`: Wine's server works in a folder named after the
// prefix's device and inode (server-DEV-INODE, in hex, under a folder of the user's in /tmp).
bool wine_server_runs_for(const fs::path& prefix)
{
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) {
        return false;
    }
    const std::string server_dir = "server-" + hex(static_cast<unsigned long long>(info.st_dev)) + "-"
        + hex(static_cast<unsigned long long>(info.st_ino));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "cwd", link_ec).filename() == server_dir
            && read_file(entry.path() / "comm").starts_with("wineserver")) {
            return true;
        }
    }
    return false;
}

template <typename Condition>
bool within(std::chrono::seconds limit, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

TEST(ClientRuntime, PreparedAtStartWineIsReadyBeforePlayAndStaysUp)
{
    ASSERT_EQ(std::system("command -v wine >/dev/null"), 0) << "Wine is not installed (scripts/install-deps.sh)";
    WinePrefix prefix;
    TempFolder home;
    ScopedEnvironmentVariable home_variable("HOME", home.path().string());
    ASSERT_FALSE(fs::exists(prefix.path()));

    platform::prepare_client_runtime();
    // The prefix is made (Wine takes several seconds for that, far more on a busy machine) and a
    // server runs for it before any launch asks.
    ASSERT_TRUE(within(std::chrono::seconds(240), [&] {
        return fs::exists(prefix.path() / "system.reg") && wine_server_runs_for(prefix.path());
    }));

    TempFolder dir;
    const fs::path game = dir / "Game Files";
    fs::create_directories(game);
    fs::copy_file(SLV_TEST_CLIENT_STAND_IN, game / "samp.exe");
    ASSERT_EQ(outcome(set_samp_client_settings(game / "gta_sa.exe", "Ali_Baba")), "ok");
    auto child = platform::start_windows_program(game / "samp.exe", {"127.0.0.1:7777", "-zdevstack1"}, game);
    ASSERT_TRUE(child) << child.error();
    const fs::path report = game / "client-report.txt";
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
        return fs::exists(report) && read_file(report).find("PlayerName=Ali_Baba\n") != std::string::npos;
    }));
    // With the client gone, Wine would stop its server a moment later; it is held while the
    // launcher runs.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_TRUE(wine_server_runs_for(prefix.path()));
}

// Making a prefix keeps a small machine's processors busy for seconds while the player types in
// the page; Wine does it then at a background priority, and the server held for the game at the
// launcher's own.
TEST(ClientRuntime, ThePrefixIsMadeAtABackgroundPriorityAndTheHeldServerRunsAtTheLaunchers)
{
    TempFolder dir;
    const fs::path bin = dir / "bin";
    const fs::path log = dir / "wine.log";
    fs::create_directories(bin);
    // A Wine that notes each call with its niceness, and makes a prefix as Wine does.
    const std::string script = "#!/bin/sh\n"
                               "echo \"$(basename \"$0\") $1 $(nice)\" >>'" + log.string() + "'\n"
                               "if [ \"$1\" = wineboot ]; then\n"
                               "  mkdir -p \"$WINEPREFIX\" && touch \"$WINEPREFIX/system.reg\"\n"
                               "fi\n";
    for (const char* name : {"wine", "wineserver"}) {
        write_file(bin / name, script);
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    ScopedEnvironmentVariable path("PATH", bin.string() + ":/usr/bin:/bin");
    ScopedEnvironmentVariable prefix("WINEPREFIX", (dir / "prefix").string());
    const int own = std::stoi(run("nice"));

    platform::prepare_client_runtime();
    ASSERT_TRUE(within(std::chrono::seconds(30),
        [&] { return fs::exists(log) && read_file(log).find("wine cmd.exe") != std::string::npos; }))
        << (fs::exists(log) ? read_file(log) : "no Wine call");
    const int background = std::min(own + 10, 19);
    EXPECT_EQ(read_file(log),
        "wine wineboot " + std::to_string(background) + "\n"    // the prefix, made while the page is in use
        + "wineserver --kill " + std::to_string(background) + "\n"
        + "wine cmd.exe " + std::to_string(own) + "\n");       // the server the game will use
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
