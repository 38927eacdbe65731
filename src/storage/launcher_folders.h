// Where the launcher keeps things: its own folder (which holds the game folder) and a per-user
// data folder for the small files that survive restarts and launcher updates.
#pragma once

#include <filesystem>
#include <optional>

namespace slv {

namespace fs = std::filesystem;

// The two roots every launcher path is formed from. `from_system` asks the platform (the
// launcher's folder is beside the program, or the per-user one when the program's folder is
// not the player's to write); tests build one over a temporary folder.
class LauncherFolders {
public:
    LauncherFolders(fs::path launcher_dir, std::optional<fs::path> local_app_data, fs::path temp_dir);

    [[nodiscard]] static LauncherFolders from_system();

    [[nodiscard]] const fs::path& launcher_dir() const { return m_launcher_dir; }
    [[nodiscard]] fs::path game_dir() const;
    // Creates the folder (with parents) before returning its path; a failure to create is ignored.
    [[nodiscard]] fs::path data_dir() const;
    [[nodiscard]] fs::path saved_ucp_file() const;
    [[nodiscard]] fs::path installed_version_file() const;

private:
    fs::path m_launcher_dir;
    std::optional<fs::path> m_local_app_data;
    fs::path m_temp_dir;
};

inline constexpr const char* game_folder_name = "Game Files";
inline constexpr const char* data_folder_name = "SolvaneRoleplayLauncher";
// Below the data folder: the launcher's folder of an installed launcher.
inline constexpr const char* per_user_launcher_folder_name = "launcher";
inline constexpr const char* saved_ucp_file_name = "saved_ucp.cfg";
inline constexpr const char* installed_version_file_name = "gta_installed_version.cfg";
inline constexpr const char* legacy_version_file_name = "version.cfg";
inline constexpr const char* legacy_game_folder_name = "GTASA";

// Moves an older layout's version file and game folder into place. Quiet: whatever cannot be
// done is skipped. Runs at start and before every package check and launch.
void prepare_launcher_folders(const LauncherFolders& folders);

// Reads a small text file whole; std::nullopt when it is not a regular file, cannot be read or
// is not valid UTF-8.
[[nodiscard]] std::optional<std::string> read_text_file(const fs::path& path);

} // namespace slv
