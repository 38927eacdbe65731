/*
 * Walks the folder at every depth and turns the first file with a refused ending into the player's
 * message, which ends the walk.
 */
#include "validate/modloader_plugins.h"

#include <string>

#include "core/text.h"
#include "validate/folder_walk.h"

namespace slv {

Result<void> scan_modloader_plugins(const std::filesystem::path& modloader_dir)
{
    return walk_files(modloader_dir, Descent::all_depths, [](const WalkedFile& file) -> Result<void> {
        // Lowering first lets "Menu.ASI" match ".asi"; a name that is not valid UTF-8 arrives
        // empty and matches nothing.
        const std::string lowered = to_lower_unicode(file.name);
        for (const char* extension : {".cs", ".asi", ".cleo"}) {
            if (lowered.ends_with(extension)) {
                return fail("'" + lowered + "' tidak dibenarkan.");
            }
        }
        return {};
    });
}

} // namespace slv
