// ModLoader may carry textures and models but no scripts or plugins: a CLEO script or ASI plugin
// anywhere under "modloader" (the pack included) would be loaded past the allowlists.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace slv {

// "'<lower-case name>' tidak dibenarkan." for the first ".cs", ".asi" or ".cleo" file at any
// depth. Reads only.
[[nodiscard]] Result<void> scan_modloader_plugins(const std::filesystem::path& modloader_dir);

} // namespace slv
