// The game package update behind the page's PLAY: compare the published version with the
// installed one and, when they differ, bring the game folder to the new package with progress
// events and record the version. Over an earlier install of ours only the changed entries are
// fetched; otherwise the whole package is downloaded (resuming one that broke off) and unpacked.
// Runs on a worker of the command bridge. One call at a time holds the game folder through the
// launcher's GameFolderGate; a call made meanwhile is refused. Between calls it keeps only its
// records in the data folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/deployment_settings.h"
#include "core/events.h"
#include "core/result.h"
#include "install/game_folder_gate.h"
#include "net/http_client.h"
#include "storage/launcher_folders.h"

namespace slv {

inline constexpr std::string_view unable_to_connect_message
    = "Unable to connect. Please check your internet connection or update the launcher.";
inline constexpr std::string_view already_up_to_date_message = "GTA SA already up to date.";
inline constexpr std::string_view package_installed_message
    = "Solvane Roleplay downloaded/updated successfully.";
inline constexpr std::string_view fallback_installed_version = "1.0.0";
// Around the folder's path: a folder other users may write to is not used for the game.
inline constexpr std::string_view shared_folder_message_start = "Other users of this computer can change \"";
inline constexpr std::string_view shared_folder_message_end
    = "\", so the launcher will not keep the game there; please install the launcher in a folder of your own.";
inline constexpr std::string_view install_running_message
    = "The game is already being installed. Please wait until it has finished.";
// Followed by the space needed, ", and only ", the space free, " is free.".
inline constexpr std::string_view not_enough_space_message
    = "Not enough free disk space to install the game: it needs ";
inline constexpr std::string_view published_version_file = "version_gta.txt";
inline constexpr std::string_view package_file_name = "gtasa.zip";
inline constexpr int package_request_timeout_seconds = 30;
// The package is streamed to disk in pieces of this size, with one progress event per piece.
inline constexpr std::size_t package_piece_size = 8192;

// The outcome of one update: the text for the page (success or failure), or nothing when the call
// could not run at all (no time stamp can be formed because the clock reads before 1970), which
// the command bridge answers with its fixed text for a download that ends without a result.
using PackageUpdateOutcome = std::optional<Result<std::string>>;

// The whole update. Whichever way the new version arrives, its folder is built beside the
// installed one and swapped in only once every entry has been unpacked and checked, so a failed,
// short or unusable download leaves the installed game as it was. A swap that a crash cut short
// is settled first.
// Too little free space is refused before any byte of the package is fetched. While it runs, the
// watches of the game folder skip their rounds (through `gate`).
[[nodiscard]] PackageUpdateOutcome download_gta_sa(const DeploymentSettings& settings,
    const LauncherFolders& folders, EventSink& window, GameFolderGate& gate);

// A reply's body of at most `limit` bytes, whole; a longer one is a failure.
[[nodiscard]] Result<std::string> read_whole_body(HttpReply& reply, std::size_t limit);

// received / declared x 100, rounded half away from zero; 0 for a negative or undefined value,
// the largest value beyond the 64-bit range.
[[nodiscard]] std::uint64_t progress_percent(std::uint64_t received, std::uint64_t declared);

} // namespace slv
