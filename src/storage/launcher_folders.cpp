/*
 * Forms the launcher's paths from its own folder and a per-user data root, reads small text files
 * and carries an older folder layout over to the current one. The data root is the local
 * application data folder or, when there is none, the temporary folder. The getters for the two
 * small files go through data_dir, so asking for their paths also tries to create the data folder.
 */
#include "storage/launcher_folders.h"

#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace slv {

LauncherFolders::LauncherFolders(
    fs::path launcher_dir, std::optional<fs::path> local_app_data, fs::path temp_dir)
    : m_launcher_dir(std::move(launcher_dir))
    , m_local_app_data(std::move(local_app_data))
    , m_temp_dir(std::move(temp_dir))
{
}

LauncherFolders LauncherFolders::from_system()
{
    // The current folder stands in when the program's path is unknown or has no parent.
    fs::path beside_program = ".";
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) {
        beside_program = exe->parent_path();
    }
    auto local_app_data = platform::local_app_data_dir();
    auto temp = platform::temp_dir();
    // A reference into one of the two locals, so the launcher's path must be formed before both
    // are moved from in the return.
    const fs::path& base = local_app_data ? *local_app_data : temp;
    fs::path launcher
        = platform::launcher_folder(beside_program, base / data_folder_name / per_user_launcher_folder_name);
    return LauncherFolders(std::move(launcher), std::move(local_app_data), std::move(temp));
}

fs::path LauncherFolders::game_dir() const
{
    return m_launcher_dir / game_folder_name;
}

fs::path LauncherFolders::data_dir() const
{
    const fs::path& base = m_local_app_data ? *m_local_app_data : m_temp_dir;
    fs::path dir = base / data_folder_name;
    (void)platform::create_directories(dir);
    return dir;
}

fs::path LauncherFolders::saved_ucp_file() const
{
    return data_dir() / saved_ucp_file_name;
}

fs::path LauncherFolders::installed_version_file() const
{
    return data_dir() / installed_version_file_name;
}

std::optional<std::string> read_text_file(const fs::path& path)
{
    if (!platform::is_regular_file(path)) {
        return std::nullopt;
    }
    auto bytes = platform::read_file(path);
    if (!bytes || !is_valid_utf8(*bytes)) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

void prepare_launcher_folders(const LauncherFolders& folders)
{
    const fs::path old_version = folders.launcher_dir() / legacy_version_file_name;
    if (platform::is_regular_file(old_version)) {
        const fs::path installed = folders.installed_version_file();
        // A version file already in the data folder wins, and the old text is then not even read.
        if (!platform::is_regular_file(installed)) {
            if (auto text = read_text_file(old_version)) {
                (void)platform::write_file_atomic(installed, trim_unicode(*text));
            }
        }
        (void)platform::delete_file(old_version);
    }

    const fs::path old_game = folders.launcher_dir() / legacy_game_folder_name;
    const fs::path new_game = folders.game_dir();
    const bool old_exists = platform::path_exists(old_game);
    const bool new_exists = platform::path_exists(new_game);
    // With only the old folder there, it becomes the new one. With both, the new one stays and the
    // old one is removed with all it holds. Otherwise there is nothing to do, so a repeated call
    // after a successful move changes nothing.
    if (old_exists && !new_exists) {
        (void)platform::move_replace(old_game, new_game);
    } else if (old_exists && new_exists) {
        (void)platform::remove_tree(old_game);
    }
}

} // namespace slv
