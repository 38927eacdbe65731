/*
 * Passes the game path, converted to the form the client sees, and the unaltered player name to
 * the platform's settings writers, whose result goes straight back to the caller.
 */
#include "launch/client_settings.h"

#include "platform/client_registry.h"

namespace slv {

Result<void> set_samp_gta_path(const std::filesystem::path& game_executable)
{
    return platform::write_client_registry_string(
        "gta_sa_exe", platform::client_visible_path(game_executable));
}

Result<void> set_samp_player_name(std::string_view player_name)
{
    return platform::write_client_registry_string("PlayerName", player_name);
}

Result<void> set_samp_client_settings(const std::filesystem::path& game_executable, std::string_view player_name)
{
    // Kept in a named local so the text outlives the write below, since the array's entries may
    // only refer to it.
    const std::string game_path = platform::client_visible_path(game_executable);
    const platform::ClientSetting settings[] = {{"gta_sa_exe", game_path}, {"PlayerName", player_name}};
    return platform::write_client_settings(settings);
}

} // namespace slv
