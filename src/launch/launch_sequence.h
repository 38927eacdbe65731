// The PLAY command: from the name the player typed to a running SA-MP client, in one fixed order
// of checks, each of which may refuse with one message for the player.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "alert/cheat_alert.h"
#include "core/deployment_settings.h"
#include "core/events.h"
#include "core/result.h"
#include "install/game_folder_gate.h"
#include "launch/game_process_slot.h"
#include "process/process_control.h"
#include "storage/launcher_folders.h"
#include "validate/modloader_pack.h"

namespace slv {

inline constexpr std::string_view checking_files_status = "Checking files game...";
inline constexpr std::string_view anticheat_status = "Anti Cheat Initializing...";
inline constexpr std::string_view downloading_samp_status = "Downloading SAMP\u2026";
inline constexpr std::string_view launching_status = "Launch the game\u2026";

inline constexpr std::string_view launch_started_message = "SLV Launcher Starting.";
inline constexpr std::string_view game_files_missing_message
    = "GTA SA and SAMP must be inside the launcher Game Files folder.";
inline constexpr std::string_view enter_ucp_name_message = "Please enter your UCP name.";
inline constexpr std::string_view cooldown_unavailable_message = "Play Now cooldown unavailable.";
inline constexpr std::string_view close_game_first_message
    = "Close GTA SA before launching through the launcher.";
inline constexpr std::string_view failed_to_start_prefix = "Failed to start: ";
inline constexpr std::string_view failed_to_launch_prefix = "Failed to launch SAMP: ";

inline constexpr std::chrono::seconds play_cooldown{10};

// "Tunggu n saat sebelum tekan Play lagi." for a press `elapsed` after the last one that passed:
// n is the whole seconds left, at least 1.
[[nodiscard]] std::string cooldown_message(std::chrono::steady_clock::duration elapsed);

// The monotonic clock of the cooldown; tests pass their own.
class LaunchClock {
public:
    virtual ~LaunchClock() = default;
    [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
};

class SteadyLaunchClock final : public LaunchClock {
public:
    [[nodiscard]] std::chrono::steady_clock::time_point now() const override
    {
        return std::chrono::steady_clock::now();
    }
};

// What launches share for the life of the process. Any thread: each lock is held only for its
// own decision or exchange, never together with another.
struct LaunchState {
    std::mutex cooldown_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_play_time; // guarded by cooldown_mutex
    std::atomic<std::uint64_t> launch_generation{0};
    GameProcessSlot slot;
    // Shared by the package update and the watches of every launch.
    GameFolderGate folder_gate;
};

// What one successful launch hands to the threads that watch the game.
struct LaunchedGame {
    std::filesystem::path game_dir;
    std::filesystem::path client_library;
    std::string ucp; // trimmed
    std::string hwid; // or "UNKNOWN"
    std::uint64_t generation = 0;
};

// Everything a launch uses beyond its arguments. Built once by the process entry; the members it
// refers to live as long as the process.
struct LaunchContext {
    const DeploymentSettings& settings;
    const LauncherFolders& folders;
    LaunchState& state;
    ModLoaderSizeCache& modloader;
    const LaunchClock& clock;
    CheatAlert alert;
    ProcessSnapshotSource snapshot = platform::process_snapshot;
    // Starts the library swap watch, the folder watch and the anti-cheat watch, in that order.
    std::function<void(const LaunchContext&, const LaunchedGame&)> start_watchers;
};

// The three watch threads of a launch, detached. Throws std::system_error when a thread cannot
// be started (the command then answers "Launch failed.").
void start_launch_watchers(const LaunchContext& context, const LaunchedGame& game);

// The command body. Runs on a command worker; overlapping calls are told apart by the cooldown.
[[nodiscard]] Result<std::string> launch_samp(
    const LaunchContext& context, const std::string& player_name, EventSink& window);

} // namespace slv
