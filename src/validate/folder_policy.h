// The community's rules for the game folder: forbidden folders, the ModLoader pack, CustomSAA2,
// the CLEO and ASI allowlists and the protected data files. Outcome: success or one message for
// the player. Reads only; any number of runs may overlap (launch and folder watches).
#pragma once

#include <filesystem>
#include <string_view>

#include "alert/cheat_alert.h"
#include "core/result.h"
#include "validate/modloader_pack.h"

namespace slv {

// Every rule in its fixed order; the first message wins.
[[nodiscard]] Result<void> validate_game_folder(
    const std::filesystem::path& game_dir, ModLoaderSizeCache& cache);

// Refuses a "d3d9.dll" that carries the s0beit marker "mod_sa" (any letter case), after sending
// `alert` (ucp, hwid, "Sobeit menu detected") and waiting for it.
[[nodiscard]] Result<void> check_d3d9_mod(const std::filesystem::path& game_dir, std::string_view ucp,
    std::string_view hwid, const CheatAlert& alert);

} // namespace slv
