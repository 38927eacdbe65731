// Start-up time of the launcher (process start until the page's load event) beside a minimal
// WebKitGTK program that shows the same packed page the same way. Runs each several times,
// alternating, each with a fresh home folder, and prints the medians side by side.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int runs = 7;

// Milliseconds from fork until the program prints its "loaded" line; negative on failure.
double time_to_load(const fs::path& program, const fs::path& home)
{
    fs::remove_all(home);
    fs::create_directories(home);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        return -1;
    }
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        dup2(pipe_ends[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(pipe_ends[0]);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_ends[1]);
    std::string line;
    char c = 0;
    while (read(pipe_ends[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    const auto end = Clock::now();
    close(pipe_ends[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (line != "loaded") {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int, char** argv)
{
    if (std::getenv("DISPLAY") == nullptr) {
        std::cerr
            << "startup_bench needs an X display: run it under xvfb-run -s \"-screen 0 1920x1080x24\"\n";
        return 1;
    }
    const fs::path folder = fs::absolute(argv[0]).parent_path();
    const fs::path launcher = folder / "startup_bench_launcher";
    const fs::path minimal = folder / "startup_bench_minimal";
    const fs::path home = fs::temp_directory_path() / ("slv-startup-bench-" + std::to_string(getpid()));
    std::vector<double> ours;
    std::vector<double> reference;
    // One unmeasured run each warms the file cache.
    time_to_load(launcher, home);
    time_to_load(minimal, home);
    for (int i = 0; i < runs; ++i) {
        const double a = time_to_load(launcher, home);
        const double b = time_to_load(minimal, home);
        if (a < 0 || b < 0) {
            std::cerr << "a program did not reach its load event\n";
            fs::remove_all(home);
            return 1;
        }
        ours.push_back(a);
        reference.push_back(b);
    }
    fs::remove_all(home);
    const double a = median(ours);
    const double b = median(reference);
    std::printf("start until the page's load event, median of %d runs\n", runs);
    std::printf("%-28s %10s\n", "launcher", "minimal WebKitGTK program");
    std::printf("%8.0f ms %25.0f ms\n", a, b);
    std::printf("ratio %.2f (goal <= 1.20)\n", a / b);
    return 0;
}
