// What the community's signed release says of the running launcher: a launcher below the lowest
// version allowed on its system refuses PLAY, and one below the current version tells the
// player where its update comes from.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "install/release_manifest.h"
#include "platform/launcher_build.h"

namespace slv {

inline constexpr std::string_view launcher_too_old_message
    = "This launcher is too old to play on the server; please update the launcher.";
// The notice at PLAY of a Debian launcher when the release names a newer one; its version goes
// between the two parts.
inline constexpr std::string_view newer_launcher_status_start = "A newer launcher, ";
inline constexpr std::string_view newer_launcher_status_end = ", is available through your system's updates.";

// A launcher version: whole numbers joined by dots, as "0.1.0". Missing trailing parts count as
// zero, so "1.2" and "1.2.0" are the same version.
struct LauncherVersion {
    std::vector<std::uint32_t> parts;

    friend std::strong_ordering operator<=>(const LauncherVersion& a, const LauncherVersion& b);
    friend bool operator==(const LauncherVersion& a, const LauncherVersion& b)
    {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

// One to four parts of at most nine digits each; anything else is refused.
[[nodiscard]] Result<LauncherVersion> parse_launcher_version(std::string_view text);

// The build the release names for `road`, when it names one.
[[nodiscard]] const LauncherBuild* launcher_build_for(const ReleaseManifest& manifest, platform::LauncherUpdateRoad road);

// Success when the launcher of version `running` on `road` may play under `manifest`; else
// launcher_too_old_message. A release that names no launcher for the road lets every one play.
[[nodiscard]] Result<void> check_launcher_may_play(
    const ReleaseManifest& manifest, platform::LauncherUpdateRoad road, std::string_view running);

// The version of the launcher the release names for `road`, when it is newer than `running`.
[[nodiscard]] std::optional<std::string> newer_launcher_version(
    const ReleaseManifest& manifest, platform::LauncherUpdateRoad road, std::string_view running);

// The notice that names a newer launcher, for the roads where the system's updates bring
// it (Debian's apt); none otherwise.
[[nodiscard]] std::optional<std::string> newer_launcher_status(
    const ReleaseManifest& manifest, platform::LauncherUpdateRoad road, std::string_view running);

} // namespace slv
