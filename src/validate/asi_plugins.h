// ASI plugins in the game folder, in "scripts" and in "modloader" (own entries only): each must
// be on the community's ASI allowlist with its listed size.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace slv {

// "ASI '<name as found>' tidak dibenarkan." for the first plugin not on the list. Reads only.
[[nodiscard]] Result<void> check_asi_plugins(const std::filesystem::path& game_dir);

} // namespace slv
