// The CLEO folder: every file in it, at any depth and of any kind, must be on the community's
// CLEO allowlist with its listed size.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace slv {

// "CLEO '<name as found>' tidak dibenarkan." for the first file not on the list. Reads only.
[[nodiscard]] Result<void> check_cleo_folder(const std::filesystem::path& cleo_dir);

} // namespace slv
