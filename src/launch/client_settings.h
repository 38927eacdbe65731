// The two SA-MP client settings a launch writes before starting it: where the game is, and the
// player's name (which the client takes from its settings, not from its command line).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace slv {

// `gta_sa_exe`: the game executable's full path as the client sees it.
[[nodiscard]] Result<void> set_samp_gta_path(const std::filesystem::path& game_executable);

// `PlayerName`: the name exactly as the page sent it, spaces included.
[[nodiscard]] Result<void> set_samp_player_name(std::string_view player_name);

// Both, `gta_sa_exe` first, in one write: what a launch uses, since each write through Wine costs
// a fraction of a second.
[[nodiscard]] Result<void> set_samp_client_settings(
    const std::filesystem::path& game_executable, std::string_view player_name);

} // namespace slv
