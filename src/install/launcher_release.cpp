/*
 * Compares the running launcher's version with those a release manifest names for one update road.
 * launcher_build_for picks the road's build, and the checks for being allowed to play and for a
 * newer launcher both start from it. Versions are parsed to lists of numbers and compared part by
 * part, not as text. Where the manifest names no build for the road, nothing is refused and
 * nothing newer is reported.
 */
#include "install/launcher_release.h"

#include <algorithm>
#include <charconv>

namespace slv {

// The first differing part decides, and the shorter version is read as if padded with zeros. So
// 1.10 is above 1.9, and 1.2 is below 1.2.1 because its third part counts as 0.
std::strong_ordering operator<=>(const LauncherVersion& a, const LauncherVersion& b)
{
    const std::size_t n = std::max(a.parts.size(), b.parts.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x = i < a.parts.size() ? a.parts[i] : 0;
        const std::uint32_t y = i < b.parts.size() ? b.parts[i] : 0;
        if (x != y) {
            return x <=> y;
        }
    }
    return std::strong_ordering::equal;
}

Result<LauncherVersion> parse_launcher_version(std::string_view text)
{
    const auto refused = [&] { return fail("'" + std::string(text) + "' is not a launcher version such as 0.1.0."); };
    LauncherVersion version;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // Nine digits reach at most 999999999, which fits in 32 bits, so the conversion below
        // cannot overflow and its result needs no check. The count is tested before a part is
        // added, so a fifth part is refused. "1..2" and "1." fail on an empty part.
        if (part.empty() || part.size() > 9 || version.parts.size() == 4
            || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return refused();
        }
        std::uint32_t value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        version.parts.push_back(value);
        if (dot == std::string_view::npos) {
            return version;
        }
        start = dot + 1;
    }
}

// The pointer leads into `manifest` and is valid only while that object lives unchanged.
const LauncherBuild* launcher_build_for(const ReleaseManifest& manifest, platform::LauncherUpdateRoad road)
{
    if (!manifest.launcher) {
        return nullptr;
    }
    const auto& build = road == platform::LauncherUpdateRoad::windows_installer ? manifest.launcher->windows
                                                                              : manifest.launcher->debian;
    return build ? &*build : nullptr;
}

namespace {

// Both texts come from a parsed manifest or from our own build, which hold versions only; one
// that does not parse compares as 0.
LauncherVersion version_of(std::string_view text)
{
    return parse_launcher_version(text).value_or(LauncherVersion{});
}

} // namespace

Result<void> check_launcher_may_play(
    const ReleaseManifest& manifest, platform::LauncherUpdateRoad road, std::string_view running)
{
    const LauncherBuild* build = launcher_build_for(manifest, road);
    // The lowest version itself may still play: with 1.2.0 as the limit, 1.2 passes and 1.1.9 is
    // refused.
    if (build != nullptr && version_of(running) < version_of(build->lowest_version)) {
        return fail(std::string(launcher_too_old_message));
    }
    return {};
}

std::optional<std::string> newer_launcher_version(
    const ReleaseManifest& manifest, platform::LauncherUpdateRoad road, std::string_view running)
{
    // The build test must come first: a build is found only when manifest.launcher is set, which
    // makes reading its version safe.
    if (launcher_build_for(manifest, road) == nullptr || version_of(manifest.launcher->version) <= version_of(running)) {
        return std::nullopt;
    }
    return manifest.launcher->version;
}

std::optional<std::string> newer_launcher_status(
    const ReleaseManifest& manifest, platform::LauncherUpdateRoad road, std::string_view running)
{
    // Other roads get no notice, even when the release names a newer launcher for them.
    if (road != platform::LauncherUpdateRoad::debian_package) {
        return std::nullopt;
    }
    auto newer = newer_launcher_version(manifest, road, running);
    if (!newer) {
        return std::nullopt;
    }
    return std::string(newer_launcher_status_start) + *newer + std::string(newer_launcher_status_end);
}

} // namespace slv
