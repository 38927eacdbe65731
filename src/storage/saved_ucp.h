// The last UCP name that passed the launch's name check, kept for the next start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/launcher_folders.h"

namespace slv {

// The saved name, trimmed; std::nullopt when there is none or it cannot be read. Never fails.
[[nodiscard]] std::optional<std::string> get_saved_ucp(const LauncherFolders& folders);

// Saves the (already trimmed, non-empty) name, replacing the file atomically. Quiet.
void save_ucp(const LauncherFolders& folders, std::string_view name);

} // namespace slv
