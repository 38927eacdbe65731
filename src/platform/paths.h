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

// The folder the launcher keeps the game in: `executable_dir` when the player may write there
// (a build, an unpacked copy), else `per_user_dir`, created if missing (an installed launcher,
// whose program folder belongs to the system). Asked once at start, so everything that works
// below the launcher's folder follows the same choice.
[[nodiscard]] std::filesystem::path launcher_folder(
    const std::filesystem::path& executable_dir, const std::filesystem::path& per_user_dir);

// Whether this process can create a file in `dir`: one is created there and removed again.
// Asking the system, rather than reading permission bits, gives the answer that counts for the
// administrator, read-only mounts and access lists too.
[[nodiscard]] bool can_create_files_in(const std::filesystem::path& dir);

} // namespace slv::platform
