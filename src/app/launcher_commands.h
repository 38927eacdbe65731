// Plugs the launcher's command bodies into the dispatcher.
#pragma once

#include <functional>

#include "core/deployment_settings.h"
#include "install/game_folder_gate.h"
#include "launch/launch_sequence.h"
#include "shell/command_dispatcher.h"
#include "storage/launcher_folders.h"

namespace slv {

// `settings`, `folders` and `folder_gate` (the launcher's one gate of the game folder, which
// the watches of a launch share) must outlive the dispatcher. `launch`, when given, is the
// context of the PLAY command and must outlive it too; without it, launch_samp stays
// unregistered. `on_launcher_too_old` runs on the worker when PLAY is refused because this
// launcher is too old to play.
void register_launcher_commands(CommandDispatcher& dispatcher, const DeploymentSettings& settings,
                                const LauncherFolders& folders, GameFolderGate& folder_gate,
                                const LaunchContext* launch = nullptr,
                                std::function<void()> on_launcher_too_old = {});

} // namespace slv
