// ASI plugins in the game folder, in "scripts" and in "modloader" (own entries only): each must
// be on the community's ASI allowlist with its listed size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace slv {

// "ASI '<name as found>' tidak dibenarkan." for the first plugin not on the list. Reads only.
[[nodiscard]] Result<void> check_asi_plugins(const std::filesystem::path& game_dir);

// Whether a plugin of this file name (as found) and size is on the ASI allowlist; the anti-cheat
// watch asks it about the plugins loaded into the running game.
[[nodiscard]] bool is_listed_asi_plugin(std::string_view name, std::uint64_t size);

} // namespace slv
