// Free space on the file system that holds a folder, so that a download can be refused before
// it starts rather than failing with a full disk half-way.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace slv::platform {

// Bytes an unprivileged user may still write on the file system of `folder`; a failure is the
// system's error text.
[[nodiscard]] Result<std::uint64_t> free_disk_space(const std::filesystem::path& folder);

} // namespace slv::platform
