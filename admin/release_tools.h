// What a community needs to sign its releases, shared by slv-admin and the local stack: minisign
// key pairs and signatures (the same files as the `minisign` tool's), and the release manifest
// made from a package and a client library.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "install/minisign.h"
#include "install/release_manifest.h"

namespace slv {

struct MinisignSecretKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> key{}; // libsodium's Ed25519 secret key (seed and public key)
};

// The two files of a new key pair: the public key (for the deployment file) and the secret key,
// not protected by a password (as `minisign -G -W` makes it).
struct MinisignKeyFiles {
    std::string public_key;
    std::string secret_key;
};

[[nodiscard]] Result<MinisignKeyFiles> make_minisign_key_pair();

// Whether a secret key file needs a password to open.
[[nodiscard]] Result<bool> minisign_secret_key_encrypted(std::string_view file);

// A secret key file as minisign writes it, with or without a password (scrypt, as minisign uses).
[[nodiscard]] Result<MinisignSecretKey> parse_minisign_secret_key(
    std::string_view file, std::string_view password = {});

// The ".minisig" text for `message`: prehashed with BLAKE2b-512, as minisign signs by default.
[[nodiscard]] std::string minisign_sign(
    const MinisignSecretKey& key, std::string_view message, std::string_view trusted_comment);

// The manifest of a release: `package` (gtasa.zip), `client_library` (samp.dll), the published
// `version`, the release number and the channel (release_channel of the update server's host).
[[nodiscard]] Result<ReleaseManifest> describe_release(const std::filesystem::path& package,
    const std::filesystem::path& client_library, std::string version, std::uint64_t release, std::string channel);

// The launcher section of a release: `version`, and for each system whose file is given (the
// Windows installer, the Debian package; named by its file name under the update path) its size,
// digest and the lowest version still allowed to play, `lowest`. The versions must read as
// launcher versions, with `lowest` not above `version`.
[[nodiscard]] Result<LauncherRelease> describe_launcher(const std::string& version, const std::string& lowest,
    const std::optional<std::filesystem::path>& windows_installer,
    const std::optional<std::filesystem::path>& debian_package);

// The number of the release that follows the one published at `manifest_file` (with
// "<manifest_file>.minisig" beside it): `given` when there is one, else one more than the
// published release. The published one counts only once its signature by `key` holds, and its
// channel must be `channel`; `given` must then grow beyond it. Without a key, or with nothing
// published yet, only `given` can number the release. A failure says why, for the maintainer.
[[nodiscard]] Result<std::uint64_t> next_release_number(const std::filesystem::path& manifest_file,
    const std::optional<MinisignPublicKey>& key, std::optional<std::uint64_t> given, std::string_view channel);

} // namespace slv
