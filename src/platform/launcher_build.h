// Which of the release's launcher builds this program is, and so how a newer one reaches the
// player: Windows runs the community's installer, Debian takes the package from apt.
#pragma once

#include <string_view>

namespace slv::platform {

enum class LauncherUpdateRoad { windows_installer, debian_package };

[[nodiscard]] LauncherUpdateRoad launcher_update_road();

// The version this program was built as ("0.1.0").
[[nodiscard]] std::string_view running_launcher_version();

} // namespace slv::platform
