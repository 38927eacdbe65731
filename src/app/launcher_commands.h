// Plugs the launcher's command bodies into the dispatcher.
#pragma once

#include "core/deployment_settings.h"
#include "shell/command_dispatcher.h"
#include "storage/launcher_folders.h"

namespace slv {

// `settings` and `folders` must outlive the dispatcher.
void register_launcher_commands(CommandDispatcher& dispatcher, const DeploymentSettings& settings,
                                const LauncherFolders& folders);

} // namespace slv
