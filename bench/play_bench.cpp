// PLAY to the game's window on Linux, split into the launcher's steps, beside Wine alone starting
// the same two programs, with Wine warm and cold (server stopped; prefix absent), and with the
// launcher open for ten seconds before a cold PLAY. Runs the local stack on the ports the build
// trusts and the stand-in client and game from its package, in a private Wine prefix; run it
// under a display of its own (xvfb-run -a build/dev/bench/play_bench).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/deployment_settings.h"
#include "alert/cheat_alert.h"
#include "core/events.h"
#include "install/package_update.h"
#include "launch/launch_sequence.h"
#include "platform/client_runtime.h"
#include "platform/process_list.h"
#include "storage/launcher_folders.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int warm_runs = 3;

fs::path work;

int shell(const std::string& command)
{
    return std::system(command.c_str());
}

bool wait_until(Seconds limit, const auto& condition)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool game_window_shown()
{
    return shell("xdotool search --onlyvisible --name 'GTA: San Andreas' >/dev/null 2>&1") == 0;
}

fs::path prefix()
{
    return work / "wine";
}

// Ends every Wine process of the bench's own prefix (the client, the game, a held server).
void stop_wine()
{
    (void)shell("wineserver -k >/dev/null 2>&1");
    (void)wait_until(Seconds(10), [] { return !game_window_shown(); });
}

std::string read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Wine's server for the prefix works in a folder named after the prefix's device and inode
// (server-DEV-INODE, in hex).
bool server_running()
{
    struct stat info {};
    if (::stat(prefix().c_str(), &info) != 0) {
        return false;
    }
    std::array<char, 128> dir{};
    std::snprintf(dir.data(), dir.size(), "server-%llx-%llx",
        static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "cwd", link_ec).filename() == dir.data()) {
            return true;
        }
    }
    return false;
}

// Ends the client and the game of the bench's own prefix, leaving its server and any other
// machine's games alone.
void end_own_game()
{
    const std::string own = "WINEPREFIX=" + prefix().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string comm = read_whole(entry.path() / "comm");
        if (comm != "gta_sa.exe\n" && comm != "samp.exe\n") {
            continue;
        }
        std::string environment = read_whole(entry.path() / "environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        if (("\n" + environment).find("\n" + own + "\n") != std::string::npos) {
            ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
        }
    }
    (void)wait_until(Seconds(10), [] { return !game_window_shown(); });
}

// The status texts of one PLAY, each with its time.
class TimedSink final : public slv::EventSink {
public:
    void emit(std::string_view event, const slv::Json& payload) override
    {
        // A notice ({"notice": text}) is no step of the flow.
        if (event == "play_status" && payload.is_string()) {
            const std::lock_guard lock(m_mutex);
            m_marks.emplace_back(payload.get<std::string>(), Clock::now());
        }
    }
    std::vector<std::pair<std::string, Clock::time_point>> marks() const
    {
        const std::lock_guard lock(m_mutex);
        return m_marks;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, Clock::time_point>> m_marks;
};

struct Timing {
    std::vector<double> steps; // seconds from PLAY to each status, then to the command's answer
    double client = -1; // to the client's start
    double window = -1; // to the game's window
};

// Each step ends where the launch moves its status line on: from PLAY to the first status, the
// checks up to the registration, the registration, the folder validation with the client
// settings (Wine), the wait for the server address, the client library, and starting the client.
const std::array<const char*, 7> step_names{
    "start", "checks", "registration", "validation+settings", "address", "library", "client start"};

// Games and tools that other programs on this machine run are no business of this bench: the
// snapshot is taken as a launch takes it, then only the bench itself is kept, so that they
// cannot refuse the launch.
slv::ProcessSnapshot own_snapshot()
{
    auto snapshot = slv::platform::process_snapshot();
    std::erase_if(snapshot, [own = static_cast<std::uint32_t>(::getpid())](const slv::platform::ProcessInfo& p) {
        return p.pid != own;
    });
    return snapshot;
}

Timing play(const slv::DeploymentSettings& settings, const slv::LauncherFolders& folders)
{
    const fs::path report = folders.game_dir() / "samp-report.txt";
    fs::remove(report);
    slv::LaunchState state;
    slv::ModLoaderSizeCache modloader{settings};
    slv::SteadyLaunchClock clock;
    const slv::LaunchContext context{settings, folders, state, modloader, clock, slv::cheat_alert_for(settings),
        own_snapshot, [](const slv::LaunchContext&, const slv::LaunchedGame&) {}};
    TimedSink sink;
    std::cerr << "play_bench: PLAY\n";
    const auto start = Clock::now();
    const auto result = slv::launch_samp(context, "Ali_Baba", sink);
    const auto answered = Clock::now();
    Timing t;
    if (!result) {
        std::cerr << "play_bench: PLAY failed: " << result.error() << "\n";
        return t;
    }
    for (const auto& [text, at] : sink.marks()) {
        t.steps.push_back(Seconds(at - start).count());
    }
    t.steps.push_back(Seconds(answered - start).count());
    if (wait_until(Seconds(120), [&] { return fs::exists(report); })) {
        t.client = Seconds(Clock::now() - start).count();
    }
    if (wait_until(Seconds(120), game_window_shown)) {
        t.window = Seconds(Clock::now() - start).count();
    }
    std::cerr << "play_bench: client " << t.client << " s, window " << t.window << " s\n";
    return t;
}

Timing wine_alone(const slv::LauncherFolders& folders)
{
    const fs::path report = folders.game_dir() / "samp-report.txt";
    fs::remove(report);
    std::cerr << "play_bench: Wine alone\n";
    const auto start = Clock::now();
    (void)shell("cd '" + folders.game_dir().string()
        + "' && (wine samp.exe 127.0.0.1:47777 -zdevstack1 >/dev/null 2>&1 &)");
    Timing t;
    if (wait_until(Seconds(120), [&] { return fs::exists(report); })) {
        t.client = Seconds(Clock::now() - start).count();
    }
    if (wait_until(Seconds(120), game_window_shown)) {
        t.window = Seconds(Clock::now() - start).count();
    }
    std::cerr << "play_bench: client " << t.client << " s, window " << t.window << " s\n";
    return t;
}

// The launcher's steps, each as the time it took, then the client and the window.
void print_row(const std::string& state, const Timing& launcher, const Timing& alone)
{
    std::printf("%-44s", state.c_str());
    double previous = 0;
    for (std::size_t i = 0; i < step_names.size(); ++i) {
        const double at = i < launcher.steps.size() ? launcher.steps[i] : -1;
        if (i == 0) {
            std::printf(" %5.2f", at);
        } else {
            std::printf(" %5.2f", at < 0 ? -1 : at - previous);
        }
        previous = at;
    }
    std::printf(" | %6.2f %6.2f | %6.2f %6.2f | %+6.2f\n", launcher.client, launcher.window, alone.client,
        alone.window, launcher.window - alone.window);
}

Timing median(std::vector<Timing> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Timing& a, const Timing& b) { return a.window < b.window; });
    return runs[runs.size() / 2];
}

} // namespace

int main()
{
    // Each row as soon as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (std::getenv("DISPLAY") == nullptr) {
        std::cerr << "play_bench: no display; run it as xvfb-run -a " << "play_bench\n";
        return 1;
    }
    for (const char* tool : {"wine", "wineserver", "xdotool"}) {
        if (shell(std::string("command -v ") + tool + " >/dev/null") != 0) {
            std::cerr << "play_bench: " << tool << " is missing (scripts/install-deps.sh)\n";
            return 1;
        }
    }
    std::array<char, 64> pattern{};
    std::snprintf(pattern.data(), pattern.size(), "/tmp/slv-play-bench-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    work = pattern.data();
    fs::create_directories(work / "launcher");
    fs::create_directories(work / "home" / "data");
    fs::create_directories(work / "state");
    ::setenv("HOME", (work / "home").c_str(), 1);
    ::setenv("WINEPREFIX", prefix().c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);

    // The stack, on the ports the build trusts, with the build's certificates and release key.
    const fs::path stack_state = SLV_DEVSTACK_STATE;
    if ((!fs::exists(stack_state / "ca.pem") || !fs::exists(stack_state / "release.pub"))
        && shell("'" SLV_DEVSTACK "' prepare --state '" + stack_state.string() + "' >/dev/null 2>&1") != 0) {
        std::cerr << "play_bench: cannot prepare the stack's state\n";
        return 1;
    }
    for (const char* file : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem", "release.pub", "release.key"}) {
        fs::copy_file(stack_state / file, work / "state" / file);
    }
    const pid_t stack = ::fork();
    if (stack == 0) {
        std::freopen((work / "stack.log").c_str(), "w", stdout);
        std::freopen((work / "stack.log").c_str(), "a", stderr);
        ::execl(SLV_DEVSTACK, SLV_DEVSTACK, "serve", "--state", (work / "state").c_str(), nullptr);
        ::_exit(127);
    }
    const auto finish = [&](int status) {
        stop_wine();
        ::kill(stack, SIGTERM);
        ::waitpid(stack, nullptr, 0);
        fs::remove_all(work);
        return status;
    };
    if (!wait_until(Seconds(300), [] { return fs::exists(work / "state" / "endpoints.json"); })) {
        std::cerr << "play_bench: the stack did not start\n";
        return finish(1);
    }

    const slv::DeploymentSettings settings = slv::builtin_deployment();
    const slv::LauncherFolders folders(work / "launcher", work / "home" / "data", work / "tmp");
    slv::prepare_launcher_folders(folders);
    {
        TimedSink sink;
        slv::GameFolderGate gate;
        const auto installed = slv::download_gta_sa(settings, folders, sink, gate);
        if (!installed || !*installed) {
            std::cerr << "play_bench: cannot install the game package\n";
            return finish(1);
        }
    }

    std::printf("PLAY to the game's window, in seconds (each step: the time it took)\n%-44s", "state");
    for (const char* name : step_names) {
        std::printf(" %5.5s", name);
    }
    std::printf(" | client window | alone: client window | launcher - alone (window)\n");

    // Cold: the player's first PLAY with no prefix, then with the server stopped.
    fs::remove_all(prefix());
    const Timing absent = play(settings, folders);
    stop_wine();
    fs::remove_all(prefix());
    const Timing absent_alone = wine_alone(folders);
    print_row("cold, prefix absent", absent, absent_alone);
    stop_wine();

    const Timing stopped = play(settings, folders);
    stop_wine();
    const Timing stopped_alone = wine_alone(folders);
    print_row("cold, server stopped", stopped, stopped_alone);
    stop_wine();

    // Warm: Wine prepared as the launcher does at start, and the server held.
    slv::platform::prepare_client_runtime();
    (void)wait_until(Seconds(120), server_running);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<Timing> warm;
    std::vector<Timing> warm_alone;
    for (int i = 0; i < warm_runs; ++i) {
        warm.push_back(play(settings, folders));
        end_own_game();
        warm_alone.push_back(wine_alone(folders));
        end_own_game();
    }
    print_row("warm (median of " + std::to_string(warm_runs) + ")", median(warm), median(warm_alone));
    stop_wine();

    // Cold, but the launcher open ten seconds before PLAY, as a player typing a name.
    slv::platform::prepare_client_runtime();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    print_row("server stopped, launcher open 10 s first", play(settings, folders), stopped_alone);
    stop_wine();
    fs::remove_all(prefix());
    slv::platform::prepare_client_runtime();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    print_row("prefix absent, launcher open 10 s first", play(settings, folders), absent_alone);
    return finish(0);
}
