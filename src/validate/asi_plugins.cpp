/*
 * Checks the plugin files of three folders against a fixed list of names and sizes.
 * check_asi_plugins takes the folders in order and returns the first failure; check_plugin_folder
 * walks one of them with a callback that passes over files without the plugin ending.
 * is_listed_asi_plugin puts a single name and size to the same list without looking at the disk.
 */
#include "validate/asi_plugins.h"

#include <string>

#include "core/text.h"
#include "platform/files.h"
#include "validate/file_allowlist.h"
#include "validate/folder_walk.h"

namespace slv {

namespace {

// The order has no meaning, and the case of a name does not matter. Sizes match within the
// allowlist's tolerance: hooks.asi passes from 12284 to 12292 bytes.
constexpr AllowedFile asi_allowlist[] = {
    {"III.VC.SA.LimitAdjuster.asi", 394240},
    {"audio.asi", 5061328},
    {"cleo.asi", 140288},
    {"hooks.asi", 12288},
    {"load.asi", 211968},
    {"modloader.asi", 700928},
    {"NormalMapFix.asi", 41984},
    {"OutFitFix.asi", 41984},
    {"sa_widescreenfix_lite.asi", 65024},
    {"samp.asi", 1474560},
    {"SAMPGraphicRestore.asi", 185856},
    {"sampvoice.asi", 960000},
    {"ShellFix.asi", 77824},
    {"sensfix.asi", 158720},
    {"NoShadows.asi", 69632},
    {"StreamMemFix.asi", 41984},
    {"GPS.asi", 503296},
    {"enbseries.asi", 771584},
    {"SilentPatchSA.asi", 282624},
    {"colormod.asi", 111104},
    {"RealSkybox.SA.asi", 354688},
    {"discord.asi", 74752},
};

// The game loads plugins from these folders' own entries; deeper ones it never sees.
constexpr const char* plugin_folders[] = {"", "scripts", "modloader"};

Result<void> check_plugin_folder(const std::filesystem::path& folder)
{
    return walk_files(folder, Descent::own_entries_only, [](const WalkedFile& file) -> Result<void> {
        // Lower-casing first makes "X.ASI" count as a plugin too.
        if (!to_lower_unicode(file.name).ends_with(".asi")) {
            return {};
        }
        if (!is_allowed(asi_allowlist, file.name, file.size)) {
            return fail("ASI '" + std::string(file.name) + "' tidak dibenarkan.");
        }
        return {};
    });
}

} // namespace

bool is_listed_asi_plugin(std::string_view name, std::uint64_t size)
{
    return is_allowed(asi_allowlist, name, size);
}

Result<void> check_asi_plugins(const std::filesystem::path& game_dir)
{
    for (const char* name : plugin_folders) {
        // The empty name stands for the game folder itself; joining it would only add a trailing
        // separator to the path.
        const std::filesystem::path folder = *name == '\0' ? game_dir : game_dir / name;
        // None of the folders is required, so an absent one is no failure.
        if (!platform::is_directory(folder)) {
            continue;
        }
        if (auto checked = check_plugin_folder(folder); !checked) {
            return checked;
        }
    }
    return {};
}

} // namespace slv
