// The game's protected data files: "ped.ifp", "gta.img" and "pedstats.dat" must keep the
// community's sizes where the game reads them, and no copy of "ped.ifp" or "pedstats.dat" may
// hide under "modloader", which would load it in place of the checked one.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace slv {

// A changed protected file, or a copy under "modloader", gives its message; an absent protected
// file passes. Only file details are asked for; nothing is read. Any thread.
[[nodiscard]] Result<void> check_protected_data_files(const std::filesystem::path& game_dir);

} // namespace slv
