#include "platform/posix/wine.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/posix/spawn.h"

namespace slv::platform::posix {

namespace {

// Wine takes about 7 s to make a prefix on an idle machine, several times that on a busy one.
constexpr std::chrono::minutes prefix_creation_limit{3};
constexpr std::chrono::seconds server_stop_limit{30};

std::mutex prefix_creation;

bool prefix_exists(const std::filesystem::path& prefix)
{
    std::error_code ec;
    // Wine writes its registry files last; a folder without them is made again on first use.
    return std::filesystem::exists(prefix / "system.reg", ec);
}

bool run_quietly(const std::vector<std::string>& argv, const SpawnOptions& options, std::chrono::milliseconds limit)
{
    auto pid = spawn_program(argv, options);
    return pid && wait_for_exit(*pid, limit) == 0;
}

} // namespace

std::filesystem::path wine_prefix()
{
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && prefix[0] != '\0') {
        return prefix;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".wine";
    }
    return {};
}

std::vector<std::string> quiet_wine_environment()
{
    return {"WINEDEBUG=-all"};
}

void ensure_wine_prefix(SpawnPriority priority)
{
    const std::filesystem::path prefix = wine_prefix();
    if (prefix.empty()) {
        return;
    }
    const std::lock_guard lock(prefix_creation);
    if (prefix_exists(prefix)) {
        return;
    }
    // Wine shows a "configuration is being updated" window while it makes a prefix. Made without
    // a display, nothing appears; the server of that run is then stopped (nothing else can be
    // using a prefix that was being made), so that the next Wine run starts one that has the
    // player's display, which the game's window needs. Stopping it also writes the registry
    // files, which Wine keeps in memory until then. Making a prefix keeps both processors of a
    // small machine busy for seconds; at a background priority it leaves the page responsive,
    // and since its server ends with it, nothing of Wine's that the game later uses keeps that
    // priority.
    SpawnOptions headless;
    headless.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    headless.set = quiet_wine_environment();
    headless.priority = priority;
    // The server is stopped whether or not the run succeeded: one left at a background priority
    // would serve the game later.
    (void)run_quietly({"wine", "wineboot", "--init"}, headless, prefix_creation_limit);
    (void)run_quietly({"wineserver", "--kill"}, headless, server_stop_limit);
}

} // namespace slv::platform::posix
