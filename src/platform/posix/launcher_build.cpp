/*
 * Answers fixed at build time: how this launcher updates and its version.
 */
#include "platform/launcher_build.h"

namespace slv::platform {

LauncherUpdateRoad launcher_update_road()
{
    return LauncherUpdateRoad::debian_package;
}

std::string_view running_launcher_version()
{
    return SLV_LAUNCHER_VERSION;
}

} // namespace slv::platform
