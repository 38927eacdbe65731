// The SA-MP client library "samp.dll" under the launcher's control: before a start a usable
// library is put in place (restored from its backup, or downloaded); once the game runs, the
// genuine library is moved aside to "SA.GPS.dll" and a zero-filled placeholder takes its name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/deployment_settings.h"
#include "core/result.h"
#include "install/release_manifest.h"
#include "process/process_control.h"

namespace slv {

inline constexpr std::uint64_t samp_dll_placeholder_size = 2199552;
inline constexpr std::string_view samp_dll_backup_name = "SA.GPS.dll";
inline constexpr std::string_view samp_dll_failed_to_start_message = "Failed to Start.";
inline constexpr std::string_view samp_dll_invalid_message = "samp.dll download incomplete or invalid.";
inline constexpr std::string_view samp_dll_not_ready_message
    = "samp.dll is not ready. Please check your internet and try Play again.";

// At least the placeholder's size and beginning with "MZ", the mark of a Windows executable.
[[nodiscard]] bool samp_dll_ready(const std::filesystem::path& path);

// Exactly the placeholder's size and not beginning with "MZ".
[[nodiscard]] bool is_samp_dll_placeholder(const std::filesystem::path& path);

inline constexpr std::string_view samp_dll_unchecked_message
    = "samp.dll could not be checked against the game's signed release; please press PLAY again.";

// Puts the backup back over a placeholder, or downloads the library when it is missing or not
// usable (30 s). Success, or the text for the player. The launch thread.
// With `expected` (what the signed release says the library holds), a library on disk that does
// not hold it is fetched again, and a fetched one is checked before it takes the library's name.
[[nodiscard]] Result<void> ensure_samp_dll(const DeploymentSettings& settings, const std::filesystem::path& path,
    const std::optional<SignedFile>& expected = std::nullopt);

// The pauses of the swap watch; shorter ones only in tests.
struct LibrarySwapTiming {
    std::chrono::milliseconds poll_interval{1000};
    std::chrono::milliseconds game_settle_time{2000};
};

// Body of the swap watch a launch starts: polls for the game, and two seconds after it is first
// seen swaps the library for the placeholder, once. Ends without touching anything as soon as
// `launch_generation` no longer equals `generation`. Runs on its own detached thread; reads the
// counter only.
void run_library_swap(const std::filesystem::path& path, std::uint64_t generation,
    const std::atomic<std::uint64_t>& launch_generation,
    const ProcessSnapshotSource& snapshot = platform::process_snapshot, LibrarySwapTiming timing = {});

} // namespace slv
