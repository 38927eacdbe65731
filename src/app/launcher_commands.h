// Plugs the launcher's command bodies into the dispatcher.
#pragma once

#include "core/deployment_settings.h"
#include "launch/launch_sequence.h"
#include "shell/command_dispatcher.h"
#include "storage/launcher_folders.h"

namespace slv {

// `settings` and `folders` must outlive the dispatcher. `launch`, when given, is the context of
// the PLAY command and must outlive it too; without it, launch_samp stays unregistered.
void register_launcher_commands(CommandDispatcher& dispatcher, const DeploymentSettings& settings,
                                const LauncherFolders& folders, const LaunchContext* launch = nullptr);

} // namespace slv
