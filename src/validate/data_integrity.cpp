/*
 * Compares the sizes of three game files with fixed values and refuses copies of two of them below
 * the modloader folder. check_protected_data_files goes in a fixed order: ped.ifp, gta.img, the
 * walk through modloader if that folder exists, then pedstats.dat. The first failure ends the
 * check and is the one returned.
 */
#include "validate/data_integrity.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "platform/file_details.h"
#include "platform/files.h"
#include "validate/folder_walk.h"

namespace slv {

namespace {

namespace fs = std::filesystem;

// The folder is relative to the game folder. The names of ped.ifp and pedstats.dat must stay in
// lower case, since the modloader walk compares them with lower-cased file names.
struct ProtectedFile {
    std::string_view folder;
    std::string_view name;
    std::uint64_t size;
    std::string_view changed_message;
};

constexpr ProtectedFile ped_ifp{"anim", "ped.ifp", 1433248, "ped.ifp telah diubah (anim). Tidak dibenarkan."};
constexpr ProtectedFile gta_img{"models", "gta.img", 945043456, "gta.img telah diubah. Tidak dibenarkan."};
constexpr ProtectedFile pedstats_dat{
    "data", "pedstats.dat", 3604, "pedstats.dat telah diubah. Tidak dibenarkan."};

constexpr std::string_view pedstats_in_modloader_message = "pedstats.dat tidak dibenarkan.";
constexpr std::string_view ped_ifp_in_modloader_message = "ped.ifp tidak dibenarkan.";
constexpr std::string_view in_modloader_suffix = " dalam modloader tidak dibenarkan.";

Result<void> check_size(const fs::path& game_dir, const ProtectedFile& file)
{
    const fs::path path = game_dir / file.folder / file.name;
    // Whatever keeps the first look from succeeding (missing, access refused) counts as absent;
    // only a file that was there and then cannot be looked at is an error.
    if (!platform::file_details(path)) {
        return {};
    }
    auto details = platform::file_details(path);
    if (!details) {
        return fail(details.error());
    }
    // The size must match exactly, without the few bytes of tolerance the allowlists give: ped.ifp
    // with 1433247 bytes counts as changed.
    if (details->size != file.size) {
        return fail(std::string(file.changed_message));
    }
    return {};
}

Result<void> check_modloader_copies(const fs::path& modloader_dir)
{
    return walk_files(modloader_dir, Descent::all_depths, [](const WalkedFile& file) -> Result<void> {
        if (file.name.empty()) {
            return {};
        }
        const std::string lowered = to_lower_unicode(file.name);
        const bool is_pedstats = lowered == pedstats_dat.name;
        if (!is_pedstats && lowered != ped_ifp.name) {
            return {};
        }
        // Above depth 0 the message starts with the name as found, such as "PED.IFP dalam
        // modloader tidak dibenarkan."; at depth 0 it is one of two fixed texts.
        if (file.depth > 0) {
            return fail(std::string(file.name) + std::string(in_modloader_suffix));
        }
        // Other names have returned by now, so a file that is not pedstats.dat is ped.ifp.
        return fail(std::string(is_pedstats ? pedstats_in_modloader_message : ped_ifp_in_modloader_message));
    });
}

} // namespace

Result<void> check_protected_data_files(const fs::path& game_dir)
{
    if (auto r = check_size(game_dir, ped_ifp); !r) {
        return r;
    }
    if (auto r = check_size(game_dir, gta_img); !r) {
        return r;
    }
    if (const fs::path modloader = game_dir / "modloader"; platform::is_directory(modloader)) {
        if (auto r = check_modloader_copies(modloader); !r) {
            return r;
        }
    }
    // Comes after the walk, so a copy under modloader is reported before a changed pedstats.dat.
    return check_size(game_dir, pedstats_dat);
}

} // namespace slv
