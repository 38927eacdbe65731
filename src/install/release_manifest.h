// The signed release: a small manifest that the community publishes beside the game package and
// signs with its release key. It binds the published version to the package's bytes, to every
// entry's bytes, to the client library's bytes and to a release number that only grows, so that
// whoever controls the update server, a mirror or a cache cannot hand players other files.
// The launcher keeps the last release it accepted in its data folder, with its signature, and
// checks both again whenever it reads them back.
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
// The accepted release, in the launcher's data folder, with its signature beside it.
inline constexpr std::string_view trusted_release_file_name = "gta_release.json";
inline constexpr std::string_view trusted_release_signature_name = "gta_release.json.minisig";
// A manifest lists every entry of the package; this bounds what a server can make us read.
inline constexpr std::size_t max_release_manifest_bytes = std::size_t{16} * 1024 * 1024;

inline constexpr std::string_view release_unverified_message
    = "The game release on the update server failed its signature check, so nothing was changed.";
inline constexpr std::string_view release_version_mismatch_message
    = "The update server published a version that its signed release does not name, so nothing was changed.";
inline constexpr std::string_view release_rollback_message
    = "The update server offered an older game release than the one already installed, so nothing was changed.";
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

struct ReleaseManifest {
    std::uint64_t release = 0; // grows with every release the community signs
    std::string version; // the text of version_gta.txt, trimmed
    SignedFile package; // gtasa.zip
    SignedFile client_library; // samp.dll
    // Every entry of the package in its central directory's order, by the entry's name; a
    // folder entry has size 0 and the digest of nothing.
    std::vector<SignedFile> entries;

    friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

[[nodiscard]] Result<ReleaseManifest> parse_release_manifest(std::string_view text);
// The manifest's text, which parse_release_manifest reads back as the same manifest.
[[nodiscard]] std::string release_manifest_text(const ReleaseManifest& manifest);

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

// The release this launcher last accepted, checked again; none when there is none or it no
// longer verifies.
[[nodiscard]] std::optional<SignedRelease> read_trusted_release(
    const fs::path& data_dir, const MinisignPublicKey& key);
[[nodiscard]] Result<void> write_trusted_release(const fs::path& data_dir, const SignedRelease& release);

} // namespace slv
