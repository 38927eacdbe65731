// The demo game package the stack publishes: a "Game Files" tree of made-up content that the
// community's folder rules accept (CustomSAA2 of the required total, a ModLoader pack whose
// size modloader.txt publishes, a few allowlisted CLEO scripts and ASI plugins, a client library
// that passes the readiness test, stand-ins for the two programs), zipped with deflate, its
// version text, and its release manifest signed with a key pair the stack makes on first start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace slv::devstack {

struct PackageFiles {
    std::filesystem::path tree_dir;       // package/tree: the unpacked "Game Files" contents
    std::filesystem::path version_file;   // package/published/version_gta.txt
    std::filesystem::path package_zip;    // package/published/gtasa.zip
    std::filesystem::path samp_dll;       // package/published/samp.dll
    std::filesystem::path modloader_file; // package/published/modloader.txt
    std::filesystem::path release_manifest;  // package/published/release.json
    std::filesystem::path release_signature; // package/published/release.json.minisig
    std::filesystem::path public_key;  // release.pub: the key the local deployment names
    std::filesystem::path secret_key;  // release.key: the stack's own signing key
    std::filesystem::path launcher_record; // package/launcher.json: the launcher its releases name

    [[nodiscard]] static PackageFiles in(const std::filesystem::path& state_dir);
};

// Figures the community's rules fix, which the demo tree is built to.
inline constexpr std::uint64_t custom_saa2_total_size = 10469934;
inline constexpr std::uint64_t samp_dll_minimum_size = 2199552;
inline constexpr std::uint64_t pedstats_size = 3604;

// The version text of the n-th publication.
[[nodiscard]] std::string demo_version(unsigned publication);

enum class PackageOutcome { reused, created };

// The channel the stack's releases are signed for: its update server, as the local deployment
// names it.
[[nodiscard]] std::string stack_release_channel(std::uint16_t update_port);

// Writes the release manifest of what is published now, as release number `release` for
// `channel`, and signs it with the stack's key (made when missing).
[[nodiscard]] Result<void> sign_release(
    const PackageFiles& files, const std::string& version, std::uint64_t release, const std::string& channel);

// The launcher the stack's releases name from now on: its version, the lowest version allowed
// to play (empty: every one) and the files of each system (either may be empty).
struct StackLauncher {
    std::string version;
    std::string lowest_version;
    std::filesystem::path windows_installer;
    std::filesystem::path debian_package;
};

// Copies the launcher's files into the published folder and records them, so that every release
// signed from now on names them (sizes and digests read from the published copies).
[[nodiscard]] Result<void> set_stack_launcher(const std::filesystem::path& state_dir, const StackLauncher& launcher);

// Makes the tree and the published files when they are missing (first start); a release signed
// by another key or for another channel is signed again.
[[nodiscard]] Result<PackageOutcome> ensure_demo_package(
    const std::filesystem::path& state_dir, const std::string& channel);

// Publishes a new version: the tree's version file changes, the package is zipped again and
// version_gta.txt names the new version (written last, so a launcher never sees a version whose
// package is not in place yet). Returns the new version text.
[[nodiscard]] Result<std::string> publish_demo_package(
    const std::filesystem::path& state_dir, const std::string& channel);

} // namespace slv::devstack
