// The total size of a folder as the ModLoader pack check counts it: the figure the community
// publishes in modloader.txt, and what the launcher compares it with. Also used for CustomSAA2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace slv {

inline constexpr std::string_view modloader_folder_invalid_message = "ModLoader folder tidak sah.";

// Sum of the sizes of the files under `folder`, at any depth. Links (to files or folders) add
// nothing and are not followed, so a link back into the tree cannot loop. A path that is not an
// existing folder totals 0. A listing or details failure gives the file system's error text; a
// total beyond 64 bits gives modloader_folder_invalid_message. Reads only; any thread.
[[nodiscard]] Result<std::uint64_t> folder_total_size(const std::filesystem::path& folder);

} // namespace slv
