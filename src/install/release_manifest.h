// The signed release: a small manifest that the community publishes beside the game package and
// signs with its release key. It binds the published version to the package's bytes, to every
// entry's bytes, to the client library's bytes and to a release number that only grows, so that
// whoever controls the update server, a mirror or a cache cannot hand players other files.
// The launcher keeps the last release it accepted in its data folder, its text and signature in
// one file written with one rename, and checks both again whenever it reads them back. Beside it
// a floor file keeps the highest release number it has taken, which only ever rises: a record
// lost or damaged never lowers what the next release must reach.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deployment_settings.h"
#include "core/result.h"
#include "install/minisign.h"
#include "platform/sha256.h"

namespace slv {

namespace fs = std::filesystem;

inline constexpr std::string_view release_manifest_file = "release.json";
inline constexpr std::string_view release_signature_file = "release.json.minisig";
// The accepted release in the launcher's data folder: the manifest's text and its signature in
// one JSON record, and the floor.
inline constexpr std::string_view trusted_release_record_name = "gta_release.signed.json";
inline constexpr std::string_view release_floor_file_name = "gta_release_floor.json";
// The two files that earlier launchers kept, read once when no record is there yet.
inline constexpr std::string_view legacy_trusted_release_file_name = "gta_release.json";
inline constexpr std::string_view legacy_trusted_release_signature_name = "gta_release.json.minisig";
// A manifest lists every entry of the package; this bounds what a server can make us read.
inline constexpr std::size_t max_release_manifest_bytes = std::size_t{16} * 1024 * 1024;

inline constexpr std::string_view release_unverified_message
    = "The game release on the update server failed its signature check, so nothing was changed.";
inline constexpr std::string_view release_channel_mismatch_message
    = "The update server published a game release signed for another of the community's servers, so nothing was changed.";
inline constexpr std::string_view release_version_mismatch_message
    = "The update server published a version that its signed release does not name, so nothing was changed.";
inline constexpr std::string_view release_rollback_message
    = "The update server offered an older game release than the one already installed, so nothing was changed.";
inline constexpr std::string_view release_record_unwritable_message
    = "The launcher could not record the game release it checked, so the install is not finished; please press PLAY again.";
inline constexpr std::string_view package_check_failed_message
    = "The downloaded game files failed their signature check, so the installed game was left as it was.";
inline constexpr std::string_view client_library_check_failed_message
    = "The downloaded samp.dll failed its signature check, so it was not used.";
inline constexpr std::string_view release_key_unusable_message
    = "The launcher's release key is unusable, so it cannot check the game files; please update the launcher.";
inline constexpr std::string_view release_not_checked_message
    = "The game's signed release has not been checked yet; please press PLAY again.";

// A file as the release describes it.
struct SignedFile {
    std::string name;
    std::uint64_t size = 0;
    platform::Sha256Digest sha256{};

    friend bool operator==(const SignedFile&, const SignedFile&) = default;
};

// One system's launcher as the release names it: the file under the update path (the Windows
// installer, the Debian package) and the lowest launcher version still allowed to play there.
struct LauncherBuild {
    SignedFile file;
    std::string lowest_version;

    friend bool operator==(const LauncherBuild&, const LauncherBuild&) = default;
};

// The community's current launcher. Releases name it in a section that launchers which do not
// know it pass over.
struct LauncherRelease {
    std::string version;
    std::optional<LauncherBuild> windows;
    std::optional<LauncherBuild> debian;

    friend bool operator==(const LauncherRelease&, const LauncherRelease&) = default;
};

struct ReleaseManifest {
    std::uint64_t release = 0; // grows with every release the community signs
    // The update server the release is for (release_channel): one key signs every channel of a
    // community, and a release of one is refused by the launchers of another.
    std::string channel;
    std::string version; // the text of version_gta.txt, trimmed
    SignedFile package; // gtasa.zip
    SignedFile client_library; // samp.dll
    // Every entry of the package in its central directory's order, by the entry's name; a
    // folder entry has size 0 and the digest of nothing.
    std::vector<SignedFile> entries;
    std::optional<LauncherRelease> launcher; // none in releases that name no launcher

    friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

[[nodiscard]] Result<ReleaseManifest> parse_release_manifest(std::string_view text);
// The manifest's text, which parse_release_manifest reads back as the same manifest.
[[nodiscard]] std::string release_manifest_text(const ReleaseManifest& manifest);

// The channel a deployment takes releases of: its update server's host (lower case, without
// the default port) and the update folder, as in "updates.example.org/PC-Update1.5".
[[nodiscard]] std::string release_channel(const DeploymentSettings& settings);
[[nodiscard]] std::string release_channel(std::string_view update_host);

// The key a deployment checks releases with: none when it names none (releases are then taken
// as the update server gives them), or an error when the one it names cannot be read.
[[nodiscard]] Result<std::optional<MinisignPublicKey>> release_public_key(const DeploymentSettings& settings);

// A manifest together with the exact texts its signature covers.
struct SignedRelease {
    ReleaseManifest manifest;
    std::string text;
    std::string signature;
};

// The release, once its signature by `key` holds; else the reason.
[[nodiscard]] Result<SignedRelease> verify_release(
    const MinisignPublicKey& key, std::string text, std::string signature);

// What the launcher keeps of the releases it took, read back and checked again.
struct TrustedRelease {
    // The release last installed; none when none was, or when its record is damaged.
    std::optional<SignedRelease> accepted;
    // No release below this number is taken: the highest of the floor file and the record.
    std::uint64_t floor = 0;
    // The SHA-256 of the manifest text taken at `floor`, when known: the same number is taken
    // again only for the same manifest.
    std::optional<platform::Sha256Digest> floor_manifest;
    // The record or the floor file is there but cannot be read or does not verify, or the
    // record is missing while a floor is kept: the installed game is not vouched for, and the
    // next install checks every installed file.
    bool damaged = false;
};

[[nodiscard]] TrustedRelease read_trusted_release(const fs::path& data_dir, const MinisignPublicKey& key);

// Success when `release` may be taken over what is kept: not below the floor, and at the
// floor only the very manifest taken there; else release_rollback_message.
[[nodiscard]] Result<void> check_release_floor(const TrustedRelease& trusted, const SignedRelease& release);

// Raises the floor to `release` (never lowers it), written with one rename. Called before a
// release changes anything on disk, so that no kill can leave a lower floor behind it.
[[nodiscard]] Result<void> raise_release_floor(const fs::path& data_dir, const SignedRelease& release);

// Records `release` as the accepted one with one rename, raising the floor first; the files of
// earlier launchers are removed once the record is in place.
[[nodiscard]] Result<void> write_trusted_release(const fs::path& data_dir, const SignedRelease& release);

// Deletes what killed writes of the record and the floor left behind.
void remove_trusted_release_leftovers(const fs::path& data_dir);

// The record's text and back: the manifest's text and its signature, exactly as they came.
struct TrustedReleaseTexts {
    std::string manifest;
    std::string signature;

    friend bool operator==(const TrustedReleaseTexts&, const TrustedReleaseTexts&) = default;
};
[[nodiscard]] std::string trusted_release_record_text(const TrustedReleaseTexts& texts);
[[nodiscard]] Result<TrustedReleaseTexts> parse_trusted_release_record(std::string_view text);

} // namespace slv
