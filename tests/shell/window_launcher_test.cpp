// The real launcher program on a real X screen: it opens full screen on its packaged page, and
// a close request ends the game processes before the program exits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/shell/window_test_support.h"
#include "tests/support/dummy_process.h"
#include "tests/shell/window_x11.h"
#include "tests/support/temp_folder.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string command_output(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

bool have_tool(const char* name)
{
    return !command_output(std::string("command -v ") + name).empty();
}

// Width and height from xwininfo's report.
std::pair<int, int> window_size(const std::string& xwininfo_args)
{
    const std::string info = command_output("xwininfo " + xwininfo_args);
    std::smatch w;
    std::smatch h;
    static const std::regex width_line(R"(Width: (\d+))");
    static const std::regex height_line(R"(Height: (\d+))");
    if (!std::regex_search(info, w, width_line) || !std::regex_search(info, h, height_line)) {
        return {0, 0};
    }
    return {std::stoi(w[1]), std::stoi(h[1])};
}

// The launcher, copied into a folder of its own (its game folder is beside it) and run with a
// home and data folder inside the test's folder.
class LauncherProcess {
public:
    // `copy` names the program's folder; copies in one test folder share the player's data.
    LauncherProcess(const fs::path& folder, bool with_display, const std::string& copy = "launcher")
    {
        fs::create_directories(folder / copy);
        fs::create_directories(folder / "home");
        m_program = folder / copy / "solvane-roleplay-launcher";
        fs::copy_file(SLV_LAUNCHER_PROGRAM, m_program);
        m_out = folder / "stdout.txt";
        m_err = folder / "stderr.txt";
        m_pid = fork();
        if (m_pid == 0) {
            setenv("HOME", (folder / "home").c_str(), 1);
            setenv("XDG_DATA_HOME", (folder / "home" / "data").c_str(), 1);
            setenv("XDG_CACHE_HOME", (folder / "home" / "cache").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (folder / "home" / "config").c_str(), 1);
            setenv("WINEPREFIX", (folder / "wine").c_str(), 1);
            if (!with_display) {
                unsetenv("DISPLAY");
                unsetenv("WAYLAND_DISPLAY");
            }
            const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execl(m_program.c_str(), m_program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    LauncherProcess(const LauncherProcess&) = delete;
    LauncherProcess& operator=(const LauncherProcess&) = delete;
    ~LauncherProcess()
    {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        // The launcher gets Wine ready while its page is up; what of it still runs (a prefix
        // being made, say) is ended before the test's folder goes, or it would go on without it.
        const std::string prefix = m_program.parent_path().parent_path() / "wine";
        const int ended = std::system(("WINEPREFIX='" + prefix + "' wineserver -k >/dev/null 2>&1").c_str());
        static_cast<void>(ended);
    }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    bool ended()
    {
        if (!m_reaped && waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            m_reaped = true;
        }
        return m_reaped;
    }
    [[nodiscard]] int exit_code() const { return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }
    [[nodiscard]] std::string error_output() const { return read_file(m_err); }

private:
    fs::path m_program;
    fs::path m_out;
    fs::path m_err;
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

template <class Predicate> bool wait_for(Predicate done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The colour of the screen pixel at x, y as "r,g,b".
std::string pixel_at(int x, int y)
{
    const std::string out = command_output(
        "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) + " -depth 8 txt:-");
    static const std::regex colour(R"(\((\d+),(\d+),(\d+))");
    std::smatch m;
    if (!std::regex_search(out, m, colour)) {
        return {};
    }
    return std::string(m[1]) + "," + std::string(m[2]) + "," + std::string(m[3]);
}

// The close button of the page's title bar turns red under the pointer.
bool is_close_button_red(const std::string& rgb)
{
    int r = 0;
    int g = 0;
    int b = 0;
    return std::sscanf(rgb.c_str(), "%d,%d,%d", &r, &g, &b) == 3 && r > 150 && g < 110 && b < 110;
}

enum class CloseBy { page_close_button, system_close_command };

class WindowLauncherClose : public ::testing::TestWithParam<CloseBy> { };

TEST_P(WindowLauncherClose, OpensFullScreenOnItsPageAndEndsTheGameBeforeItExits)
{
    ASSERT_TRUE(have_display()) << no_display_message;
    for (const char* tool : {"xdotool", "xwininfo", "import", "convert"}) {
        ASSERT_TRUE(have_tool(tool)) << tool << " is missing: run scripts/install-deps.sh";
    }
    TempFolder folder;
    DummyProcess game(folder.path(), "gta_sa.exe");
    LauncherProcess launcher(folder.path(), true);

    std::string window;
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string found
                = command_output("xdotool search --onlyvisible --pid " + std::to_string(launcher.pid()));
            window = found.substr(0, found.find('\n'));
            return !window.empty() || launcher.ended();
        },
        60s))
        << "no window appeared; error output:\n"
        << launcher.error_output();
    ASSERT_FALSE(launcher.ended()) << launcher.error_output();

    EXPECT_EQ(command_output("xdotool getwindowname " + window), "Solvane Roleplay Launcher\n");
    const auto screen = window_size("-root");
    EXPECT_TRUE(wait_for([&] { return window_size("-id " + window) == screen; }, 30s))
        << "window is " << window_size("-id " + window).first << "x" << window_size("-id " + window).second
        << ", screen is " << screen.first << "x" << screen.second;

    // The page paints a dark backdrop with the gold emblem: many colours, not the toolkit's
    // flat background.
    const fs::path shot = folder / "launcher.png";
    long colours = 0;
    EXPECT_TRUE(wait_for(
        [&] {
            command_output("import -window " + window + " " + shot.string());
            const std::string count = command_output("convert " + shot.string() + " -format %k info:");
            colours = count.empty() ? 0 : std::stol(count);
            return colours > 200;
        },
        90s))
        << "the window shows " << colours << " colours";
    std::error_code ignored;
    fs::copy_file(shot, "window_launcher.png", fs::copy_options::overwrite_existing, ignored);

    ASSERT_TRUE(game.running());
    if (GetParam() == CloseBy::page_close_button) {
        // The close button sits in the top right corner of the page's title bar; once the
        // splash is gone it turns red under the pointer.
        const int x = screen.first - 46;
        const int y = 33;
        std::string colour;
        ASSERT_TRUE(wait_for(
            [&] {
                command_output("xdotool mousemove " + std::to_string(x - 1) + " " + std::to_string(y)
                    + " mousemove " + std::to_string(x) + " " + std::to_string(y));
                colour = pixel_at(x, y);
                return is_close_button_red(colour);
            },
            60s))
            << "no close button under the pointer at " << x << "," << y << " (colour " << colour << ")";
        command_output("xdotool click 1");
    } else {
        ASSERT_TRUE(send_close_request(std::stoul(window)));
    }
    ASSERT_TRUE(wait_for([&] { return launcher.ended(); }, 30s)) << "the launcher did not exit";
    EXPECT_EQ(launcher.exit_code(), 0) << launcher.error_output();
    ASSERT_FALSE(game.running()) << "the game process still runs";
    EXPECT_TRUE(game.ended_by_sigkill());
    EXPECT_NE(launcher.error_output().find(
                  "Requested kill for gta_sa.exe (pid: " + std::to_string(game.pid()) + ")\n"),
        std::string::npos)
        << launcher.error_output();
}

INSTANTIATE_TEST_SUITE_P(Closing, WindowLauncherClose,
    ::testing::Values(CloseBy::page_close_button, CloseBy::system_close_command),
    [](const ::testing::TestParamInfo<CloseBy>& param_info) {
        return param_info.param == CloseBy::page_close_button ? "PageCloseButton" : "SystemCloseCommand";
    });

// The launcher's visible window, or "" once `limit` has passed or the launcher has ended.
std::string wait_for_window(LauncherProcess& launcher, std::chrono::milliseconds limit)
{
    std::string window;
    wait_for(
        [&] {
            const std::string found
                = command_output("xdotool search --onlyvisible --pid " + std::to_string(launcher.pid()));
            window = found.substr(0, found.find('\n'));
            return !window.empty() || launcher.ended();
        },
        limit);
    return launcher.ended() ? std::string() : window;
}

bool is_viewable(const std::string& window)
{
    return command_output("xwininfo -id " + window).find("Map State: IsViewable") != std::string::npos;
}

TEST(WindowLauncher, ASecondStartBringsTheRunningLauncherBackAndEnds)
{
    ASSERT_TRUE(have_display()) << no_display_message;
    for (const char* tool : {"xdotool", "xwininfo"}) {
        ASSERT_TRUE(have_tool(tool)) << tool << " is missing: run scripts/install-deps.sh";
    }
    TempFolder folder;
    LauncherProcess first(folder.path(), true);
    const std::string window = wait_for_window(first, 60s);
    ASSERT_FALSE(window.empty()) << "no window appeared; error output:\n" << first.error_output();

    // Minimised, as a player leaves it before starting the launcher again from its icon.
    command_output("xdotool windowminimize " + window);
    ASSERT_TRUE(wait_for([&] { return !is_viewable(window); }, 30s)) << "the window was not minimised";

    LauncherProcess second(folder.path(), true, "second");
    ASSERT_TRUE(wait_for([&] { return second.ended(); }, 60s)) << "the second launcher still runs";
    EXPECT_EQ(second.exit_code(), 0) << second.error_output();
    EXPECT_TRUE(wait_for([&] { return is_viewable(window); }, 30s)) << "the first launcher's window stayed minimised";
    EXPECT_TRUE(wait_for([&] { return command_output("xdotool getwindowfocus") == window + "\n"; }, 30s))
        << "the first launcher's window did not get the focus";
    EXPECT_FALSE(first.ended()) << first.error_output();

    // A launcher that was killed holds nothing: the next start opens its own window.
    kill(first.pid(), SIGKILL);
    ASSERT_TRUE(wait_for([&] { return first.ended(); }, 30s));
    LauncherProcess third(folder.path(), true, "third");
    EXPECT_FALSE(wait_for_window(third, 60s).empty()) << "no window after a killed launcher; error output:\n"
                                                      << third.error_output();
}

TEST(WindowLauncher, WithoutADisplayItStopsWithTheReason)
{
    TempFolder folder;
    LauncherProcess launcher(folder.path(), false);
    ASSERT_TRUE(wait_for([&] { return launcher.ended(); }, 30s));
    EXPECT_NE(launcher.exit_code(), 0);
    const std::string errors = launcher.error_output();
    EXPECT_NE(errors.find("Failed to launch application: "), std::string::npos) << errors;
}

} // namespace
} // namespace slv::test
