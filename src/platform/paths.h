// Where the launcher is and where it may keep per-user files.
#pragma once

#include <filesystem>
#include <optional>

namespace slv::platform {

// Full path of the running launcher executable, if the system can tell.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The per-user folder for application data that stays on this machine (Local AppData on
// Windows; $XDG_DATA_HOME, else ~/.local/share, on Linux), if there is one.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data_dir();

// The system's folder for temporary files.
[[nodiscard]] std::filesystem::path temp_dir();

} // namespace slv::platform
