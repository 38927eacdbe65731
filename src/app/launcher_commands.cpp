/*
 * Hands the dispatcher one closure per command; each runs later, long after registration has
 * returned, and passes the shared settings, folders or gate on to the function that does the work.
 */
#include "app/launcher_commands.h"

#include "install/launcher_release.h"
#include "install/package_update.h"
#include "status/samp_query.h"
#include "storage/saved_ucp.h"

namespace slv {

void register_launcher_commands(CommandDispatcher& dispatcher, const DeploymentSettings& settings,
    const LauncherFolders& folders, GameFolderGate& folder_gate, const LaunchContext* launch,
    std::function<void()> on_launcher_too_old)
{
    dispatcher.register_get_saved_ucp([&folders] { return get_saved_ucp(folders); });
    dispatcher.register_download_gta_sa(
        [&settings, &folders, &folder_gate, too_old = std::move(on_launcher_too_old)](EventSink& window) {
            // An empty result, one with neither success nor error, becomes the general download
            // failure here.
            auto outcome = download_gta_sa(settings, folders, window, folder_gate)
                               .value_or(fail(std::string(download_failed_message)));
            // The refusal is recognised by its exact text, so rewording it on one side only would
            // silence the callback.
            if (!outcome && outcome.error() == launcher_too_old_message && too_old) {
                too_old();
            }
            return outcome;
        });
    dispatcher.register_get_samp_server_population([&settings]() -> Result<Json> {
        auto population = get_samp_server_population(settings);
        if (!population) {
            return fail(population.error());
        }
        return Json{{"players", population->players}, {"maxPlayers", population->max_players}};
    });
    if (launch != nullptr) {
        // Captured by value: the pointer parameter itself is gone once registration returns.
        dispatcher.register_launch_samp([launch](const std::string& player_name, EventSink& window) {
            return launch_samp(*launch, player_name, window);
        });
    }
}

} // namespace slv
