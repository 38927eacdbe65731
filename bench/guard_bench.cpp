// The anti-cheat watch's cost: its CPU use per second of watching while a game process runs
// beside 300 other processes (goal: under 1 % of one core), the time of one pre-launch scan, and
// the time of ending forbidden tools when there are none (goal: under 150 ms, also under Wine),
// each beside `ps -e` listing the same process table.
//
//     guard_bench [seconds of watching]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include "guard/anticheat.h"
#include "process/forbidden_tools.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int other_processes = 300;
constexpr int scans = 30;

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of finished children: what a `ps -e` run costs.
double children_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nothing is ended and nothing is sent: the benchmark measures looking, not acting.
slv::AnticheatResponse idle_response()
{
    slv::AnticheatResponse response;
    response.end_game = [] {};
    response.end_cheat_tools = [] {};
    response.end_process = [](std::uint32_t) {};
    return response;
}

void ignore_alert(std::string_view, std::string_view, std::string_view)
{
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    slv::test::TempFolder dir;
    std::vector<std::unique_ptr<slv::test::DummyProcess>> processes;
    processes.reserve(other_processes + 1);
    for (int i = 0; i < other_processes; ++i) {
        processes.push_back(
            std::make_unique<slv::test::DummyProcess>(dir.path(), "bystander_" + std::to_string(i)));
    }
    processes.push_back(std::make_unique<slv::test::DummyProcess>(dir.path(), "gta_sa.exe"));
    const std::size_t process_count = slv::platform::process_snapshot().size();

    // The watch on its thread, a real second apart, for `seconds` seconds.
    const double cpu_before = process_cpu_seconds();
    const auto watch_start = Clock::now();
    {
        std::jthread watch([](const std::stop_token& stop) {
            slv::AnticheatWatch guard("bench", "BENCH", ignore_alert, idle_response());
            guard.run(stop, slv::anticheat_interval, slv::platform::process_snapshot);
        });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    const double watch_wall = milliseconds_since(watch_start) / 1000.0;
    const double watch_cpu = process_cpu_seconds() - cpu_before;

    // One pre-launch scan (fresh snapshot included) against one `ps -e`, interleaved.
    std::vector<double> scan_ms;
    std::vector<double> ps_ms;
    std::vector<double> kill_ms;
    const double ps_cpu_before = children_cpu_seconds();
    for (int i = 0; i < scans; ++i) {
        auto start = Clock::now();
        (void)slv::anticheat_prelaunch_scan(
            slv::platform::process_snapshot(), "bench", "BENCH", ignore_alert, idle_response());
        scan_ms.push_back(milliseconds_since(start));
        start = Clock::now();
        slv::kill_cheat_tools();
        kill_ms.push_back(milliseconds_since(start));
        start = Clock::now();
        if (std::system("ps -e -o pid=,comm= > /dev/null") != 0) {
            std::fprintf(stderr, "ps -e failed\n");
            return 1;
        }
        ps_ms.push_back(milliseconds_since(start));
    }
    const double ps_cpu_each = (children_cpu_seconds() - ps_cpu_before) / scans;

    std::printf("processes in the table: %zu (%d dummies and one gta_sa.exe among them)\n", process_count,
        other_processes);
    std::printf("anti-cheat watch: %.3f %% of one core over %.1f s of watching (%.2f ms CPU per second; goal "
                "< 1 %%)\n",
        100.0 * watch_cpu / watch_wall, watch_wall, 1000.0 * watch_cpu / watch_wall);
    std::printf("reference, ps -e once a second: %.3f %% of one core (%.2f ms CPU per run, shell included)\n",
        100.0 * ps_cpu_each, 1000.0 * ps_cpu_each);
    std::printf("pre-launch scan: median %.2f ms over %d scans\n", median(scan_ms), scans);
    std::printf("reference, ps -e: median %.2f ms (wall, shell included)\n", median(ps_ms));
    std::printf("scan / ps -e: %.2f\n", median(scan_ms) / median(ps_ms));
    std::printf("ending forbidden tools with none running: median %.2f ms (goal < 150 ms)\n", median(kill_ms));
    return 0;
}
