// Whether a folder the launcher keeps the game or its records in is the player's own. Files there
// are checked and later used by name; anyone else who may write there could swap them between
// the check and the use.
#pragma once

#include <filesystem>

namespace slv::platform {

// True when a user other than the current one (administrators and the system aside) may create,
// replace or delete files in `folder`, or change who may. A folder that cannot be read counts
// as not shared: using it fails on its own.
[[nodiscard]] bool others_can_write(const std::filesystem::path& folder);

} // namespace slv::platform
