/*
 * Decides whether the game folder is in a state to play with. validate_game_folder runs six checks
 * one after another, some written here and some in other modules, and returns the first failure
 * unchanged; the caller's size cache is handed down to the modloader pack check. check_d3d9_mod
 * stands apart from that chain: it loads one library whole, searches it for a marker and, on a
 * hit, calls the alert before it fails.
 */
#include "validate/folder_policy.h"

#include <algorithm>
#include <string>

#include "platform/files.h"
#include "validate/asi_plugins.h"
#include "validate/cleo_folder.h"
#include "validate/data_integrity.h"
#include "validate/folder_size.h"
#include "validate/modloader_plugins.h"

namespace slv {

namespace {

namespace fs = std::filesystem;

constexpr const char* forbidden_folders[] = {"SAMPFUNCS", "moonloader"};
// The exact total in bytes that folder_total_size must give for "CustomSAA2". One byte more or
// less fails, so a change to that folder's contents needs a new value here.
constexpr std::uint64_t custom_saa2_size = 10469934;

constexpr std::string_view pack_missing_message
    = "Folder 'SLV Mod' mesti berada di dalam modloader. Jangan ubah atau padam folder tersebut.";
constexpr std::string_view custom_saa2_missing_message
    = "Folder 'CustomSAA2' mesti berada dalam folder Game Files. Jangan padam atau ubah folder tersebut.";
constexpr std::string_view custom_saa2_changed_message
    = "Folder 'CustomSAA2' Jangan tambah buang fail dalam folder ini.";
constexpr std::string_view mod_sa_message
    = "Detected 'mod_sa' mod installed. Please remove this mod before playing.";
constexpr std::string_view mod_sa_alert_reason = "Sobeit menu detected";

Result<void> check_forbidden_folders(const fs::path& game_dir)
{
    for (const char* name : forbidden_folders) {
        if (platform::is_directory(game_dir / name)) {
            return fail("Folder '" + std::string(name) + "' tidak dibenarkan.");
        }
    }
    return {};
}

// ModLoader is optional; when it is there it must hold the pack and nothing executable.
Result<void> check_modloader(const fs::path& game_dir, ModLoaderSizeCache& cache)
{
    const fs::path modloader = game_dir / "modloader";
    if (!platform::is_directory(modloader)) {
        return {};
    }
    // The plugin scan runs before the look for the pack, so a refused plugin is reported even when
    // the pack is missing too.
    if (auto r = scan_modloader_plugins(modloader); !r) {
        return r;
    }
    const fs::path pack = modloader / "SLV Mod";
    if (!platform::is_directory(pack)) {
        return fail(std::string(pack_missing_message));
    }
    return verify_modloader_pack(pack, cache);
}

// Unlike "modloader" and "cleo", this folder is required, so its absence is a failure. An error
// while adding up the sizes keeps its own message and is not reported as a changed folder.
Result<void> check_custom_saa2(const fs::path& game_dir)
{
    const fs::path folder = game_dir / "CustomSAA2";
    if (!platform::is_directory(folder)) {
        return fail(std::string(custom_saa2_missing_message));
    }
    auto total = folder_total_size(folder);
    if (!total) {
        return fail(total.error());
    }
    if (*total != custom_saa2_size) {
        return fail(std::string(custom_saa2_changed_message));
    }
    return {};
}

Result<void> check_cleo(const fs::path& game_dir)
{
    const fs::path cleo = game_dir / "cleo";
    // An empty Result<void> is a success: the folder is optional, and its contents matter only
    // when it exists.
    return platform::is_directory(cleo) ? check_cleo_folder(cleo) : Result<void>{};
}

} // namespace

// Success means that all six checks passed. A failure names one problem only: with "moonloader"
// present and "CustomSAA2" absent, the player hears of "moonloader" first and of the other on a
// later call.
Result<void> validate_game_folder(const fs::path& game_dir, ModLoaderSizeCache& cache)
{
    // The order is the order players are told about problems in; the first message wins.
    if (auto r = check_forbidden_folders(game_dir); !r) {
        return r;
    }
    if (auto r = check_modloader(game_dir, cache); !r) {
        return r;
    }
    if (auto r = check_custom_saa2(game_dir); !r) {
        return r;
    }
    if (auto r = check_cleo(game_dir); !r) {
        return r;
    }
    if (auto r = check_asi_plugins(game_dir); !r) {
        return r;
    }
    return check_protected_data_files(game_dir);
}

// The ucp and hwid values are not examined here, only passed on to the alert. No d3d9.dll is a
// success, but one that exists and cannot be read is a failure, since the search could not be
// made.
Result<void> check_d3d9_mod(
    const fs::path& game_dir, std::string_view ucp, std::string_view hwid, const CheatAlert& alert)
{
    const fs::path library = game_dir / "d3d9.dll";
    if (!platform::is_regular_file(library)) {
        return {};
    }
    auto bytes = platform::read_file(library);
    if (!bytes) {
        return fail(bytes.error());
    }
    // ASCII letters only: the marker is searched byte-wise in a binary, not as text.
    std::transform(bytes->begin(), bytes->end(), bytes->begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // The bytes were lower-cased in place, so "MOD_SA" and "Mod_Sa" are found as well; the marker
    // here must itself stay in lower case. The search covers the whole length and does not stop at
    // zero bytes.
    if (bytes->find("mod_sa") == std::string::npos) {
        return {};
    }
    // The alert is raised only for a marker that was found; an absent or unreadable library raises
    // none.
    alert(ucp, hwid, mod_sa_alert_reason);
    return fail(std::string(mod_sa_message));
}

} // namespace slv
