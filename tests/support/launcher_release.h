// A release's launcher section for the system these tests run on, as the signed-release tests
// name one: the launcher `version`, whose file is a stand-in, with `lowest` as the lowest version
// allowed to play.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "install/release_manifest.h"
#include "platform/launcher_build.h"
#include "platform/sha256.h"

namespace slv::test {

inline LauncherRelease launcher_release(std::string_view version, std::string_view lowest)
{
    const LauncherBuild build{{"launcher-file", 10, platform::sha256("launcher")}, std::string(lowest)};
    LauncherRelease release{std::string(version), std::nullopt, std::nullopt};
    (platform::launcher_update_road() == platform::LauncherUpdateRoad::windows_installer ? release.windows
                                                                                          : release.debian)
        = build;
    return release;
}

} // namespace slv::test
