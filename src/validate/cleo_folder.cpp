/*
 * Walks the folder with all its subfolders and fails for a file whose name and size have no entry
 * in the list. The subfolder a file lies in plays no part in the match.
 */
#include "validate/cleo_folder.h"

#include <string>

#include "validate/file_allowlist.h"
#include "validate/folder_walk.h"

namespace slv {

namespace {

// Files that are not scripts need an entry as well, as static_car_shadow.txt has. Sizes match
// within the allowlist's tolerance: MemFix.cs, listed with 18 bytes, passes from 14 to 22.
constexpr AllowedFile cleo_allowlist[] = {
    {"anticrasher037.cs", 18416},
    {"files.cs", 18416},
    {"filesystemoperations.cleo", 4096},
    {"inifiles.cleo", 4608},
    {"intoperations.cleo", 2560},
    {"cleoskybox.cs", 17814},
    {"MemFix.cs", 18},
    {"memory512.cs", 18},
    {"noisefix.cs", 137},
    {"static_car_shadow.cs", 132},
    {"particles.cs", 136},
    {"SightDistance_by_0x688.cleo", 16896},
    {"SkyBoX.cs", 19004},
    {"SkyBoX2.cs", 19006},
    {"SkyBoX3.cs", 19006},
    {"SkyBoX4.cs", 19008},
    {"sun.cs", 17567},
    {"sunlight.cs", 18052},
    {"Timecyc.cs", 17811},
    {"3DGunflashfix.cs", 16},
    {"static_car_shadow.txt", 435},
};

} // namespace

Result<void> check_cleo_folder(const std::filesystem::path& cleo_dir)
{
    return walk_files(cleo_dir, Descent::all_depths, [](const WalkedFile& file) -> Result<void> {
        if (!is_allowed(cleo_allowlist, file.name, file.size)) {
            return fail("CLEO '" + std::string(file.name) + "' tidak dibenarkan.");
        }
        return {};
    });
}

} // namespace slv
