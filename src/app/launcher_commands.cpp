#include "app/launcher_commands.h"

#include "storage/saved_ucp.h"

namespace slv {

void register_launcher_commands(CommandDispatcher& dispatcher, const DeploymentSettings& settings,
                                const LauncherFolders& folders)
{
    (void)settings;
    dispatcher.register_get_saved_ucp([&folders] { return get_saved_ucp(folders); });
}

} // namespace slv
