// The Windows launcher keeps itself up to date through the community's signed installer. While
// the page is up, a background check reads the signed release; when it names a newer launcher,
// the installer is downloaded into the data folder (resumed after a break, never longer than the
// signed size, hashed as it streams, kept only when it matches). At the next start, or when the
// player closes the launcher, the waiting installer is checked again and run silently in its
// update mode, which waits for this launcher to end, replaces the program and starts the new one.
//
// Everything lives in one folder below the data folder:
//   seen.json, seen.json.minisig   the last release the check verified, as it came
//   <installer name>               the complete installer the seen release names
//   <sha256>.part                  an installer being downloaded, by the digest it must have
//   attempt                        the digest of the installer that was started last
//   failed                         the digest of an installer that did not install
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/deployment_settings.h"
#include "core/result.h"
#include "install/minisign.h"
#include "net/http_client.h"
#include "platform/launcher_build.h"

namespace slv {

namespace fs = std::filesystem;

inline constexpr std::string_view launcher_update_folder_name = "launcher-update";
// Around the version: an update that was started and did not install, told once.
inline constexpr std::string_view launcher_update_failed_start = "The launcher could not update itself to ";
inline constexpr std::string_view launcher_update_failed_end
    = ", so this one stays in use. If this happens again, install the new launcher from the community's website.";
// The installer's options for an update: silent, in update mode, waiting for this launcher to end.
inline constexpr std::string_view installer_update_options[] = {"/S", "/UPDATE", "/WAIT=120"};

enum class LauncherUpdateCheck {
    no_newer_launcher, // the release names none for this system, or none newer than this one
    waiting,           // a newer launcher's installer is complete and waits for the next start
    refused,           // the installer it names was tried before and did not install
};

// The background check: one request for the release when nothing changed since the last check
// (its signature is then checked against the copy kept), else the signature too; then the
// download of a newer launcher's installer, when one is named and not yet complete. The release
// is checked as PLAY checks it (key, channel, not below the release floor) but changes nothing
// of the game's records. `stopped` is asked between pieces of the download; a stopped download
// is resumed by the next check.
[[nodiscard]] Result<LauncherUpdateCheck> check_launcher_update(LauncherHttpClient& client,
    const DeploymentSettings& settings, const MinisignPublicKey& key, const fs::path& data_dir,
    platform::LauncherUpdateRoad road, std::string_view running, std::uint64_t stamp,
    const std::function<bool()>& stopped = {});

// An installer ready to run: checked again just now against the kept release's signature, the
// digest that release names, and this launcher's version.
struct WaitingLauncherUpdate {
    std::string version;
    fs::path installer;
    std::string digest; // the signed SHA-256 the installer was found to hold, in hex
};

// The installer waiting in the data folder, when there is one that may run; an installer that
// fails any check, or whose version is not newer than `running`, is deleted.
[[nodiscard]] std::optional<WaitingLauncherUpdate> waiting_launcher_update(const DeploymentSettings& settings,
    const MinisignPublicKey& key, const fs::path& data_dir, platform::LauncherUpdateRoad road,
    std::string_view running);

// Notes the attempt, then starts the installer through `start` (given the installer and its
// options). A failure to start takes the note back.
[[nodiscard]] Result<void> start_launcher_update(const fs::path& data_dir, const WaitingLauncherUpdate& update,
    const std::function<Result<void>(const fs::path&)>& start);

// At start, before anything else of the update: settles the last attempt. When it installed
// (this launcher is its version or newer) the update's files go; when it did not, its installer
// goes, its digest is kept so that it is not fetched and tried again, and the sentence that
// tells the player is returned, this once.
[[nodiscard]] std::optional<std::string> settle_launcher_update(const fs::path& data_dir, std::string_view running);

} // namespace slv
