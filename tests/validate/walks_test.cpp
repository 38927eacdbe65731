// The folder walks one by one, each on a table of folders that a player could build.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/validate/game_folder_fixture.h"
#include "validate/asi_plugins.h"
#include "validate/cleo_folder.h"
#include "validate/data_integrity.h"
#include "validate/modloader_plugins.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;
using Check = Result<void> (*)(const fs::path&);

// Runs one check over a table, with a new folder for each row. The arrangement gets the root, so
// it can also place files outside the walked folder, while the check gets the folder named by
// `walked`, or the root itself when that is empty. Rows whose links or names the system cannot
// provide are left out.
void run_table(Check check, const char* walked, const std::vector<FolderCase>& cases)
{
    for (const auto& c : cases) {
        if (!row_runs_here(c.needs, c.what)) {
            continue;
        }
        TempFolder dir;
        const fs::path root = dir / "root";
        // Made here since some rows arrange nothing and the check is still given an existing root.
        folder(root);
        c.arrange(root);
        const auto outcome = check(walked[0] == '\0' ? root : root / walked);
        if (c.message.empty()) {
            EXPECT_TRUE(outcome) << c.what << ": " << outcome.error();
        } else {
            // Ends this function on an unexpected success, because error() is read next; the
            // remaining rows are then not run.
            ASSERT_FALSE(outcome) << c.what;
            EXPECT_EQ(outcome.error(), c.message) << c.what;
        }
    }
}

TEST(CleoFolder, AcceptsOnlyListedFilesAtTheirSizes)
{
    // The limits can be read from the rows: sun.cs passes at 17563 bytes and fails at 17562, four
    // and five below 17567, and MemFix.cs passes at 22 and fails at 23, four and five above 18.
    // The row with the name that is not UTF-8 uses the full 17567 bytes, so its name alone must
    // refuse it, and the message then carries an empty name.
    run_table(check_cleo_folder, "cleo",
        {
            {"empty", [](auto& r) { folder(r / "cleo"); }, ""},
            {"case ignored, 4 bytes under, in a subfolder",
                [](auto& r) { sized_file(r / "cleo" / "sub" / "SUN.CS", 17563); }, ""},
            {"5 bytes under", [](auto& r) { sized_file(r / "cleo" / "sub" / "SUN.CS", 17562); },
                "CLEO 'SUN.CS' tidak dibenarkan."},
            {"4 bytes over", [](auto& r) { sized_file(r / "cleo" / "MemFix.cs", 22); }, ""},
            {"5 bytes over", [](auto& r) { sized_file(r / "cleo" / "MemFix.cs", 23); },
                "CLEO 'MemFix.cs' tidak dibenarkan."},
            {"every file must be listed, not only scripts",
                [](auto& r) { sized_file(r / "cleo" / "readme.txt", 10); },
                "CLEO 'readme.txt' tidak dibenarkan."},
            {"a name that is not UTF-8 matches nothing",
                [](auto& r) { sized_file(r / "cleo" / "sun\xff.cs", 17567); }, "CLEO '' tidak dibenarkan.",
                Needs::byte_names},
            {"a link is judged by its target's size",
                [](auto& r) {
                    sized_file(r / "elsewhere" / "big", 900000);
                    link(r / "elsewhere" / "big", r / "cleo" / "sun.cs");
                },
                "CLEO 'sun.cs' tidak dibenarkan.", Needs::file_links},
            {"a link to a folder is walked",
                [](auto& r) {
                    // The unlisted file lies outside cleo and can be found through the link alone;
                    // the message gives the file's own name without the link's.
                    sized_file(r / "elsewhere" / "x.cs", 1);
                    folder(r / "cleo");
                    link(r / "elsewhere", r / "cleo" / "more");
                },
                "CLEO 'x.cs' tidak dibenarkan.", Needs::folder_links},
            {"a link loop ends",
                [](auto& r) {
                    // The single real file is listed and within its size, so the walk must both
                    // stop at the link back to cleo and report success.
                    sized_file(r / "cleo" / "sub" / "files.cs", 18416);
                    link(r / "cleo", r / "cleo" / "sub" / "back");
                },
                "", Needs::folder_links},
            {"a broken link is passed over", [](auto& r) { link(r / "nowhere", r / "cleo" / "gone.cs"); }, "",
                Needs::file_links},
            {"a folder named like a script is walked, not judged",
                [](auto& r) { folder(r / "cleo" / "evil.cs"); }, ""},
        });
}

TEST(AsiPlugins, AcceptsOnlyListedPluginsInTheThreeFolders)
{
    // The empty name passes the root, as this check picks its folders itself: the root, scripts
    // and modloader. Sizes again may differ by four bytes: CLEO.ASI passes at 140292 and fails at
    // 140293, which puts the listed size at 140288.
    run_table(check_asi_plugins, "",
        {
            {"no plugins", [](auto& r) { sized_file(r / "readme.txt", 3); }, ""},
            {"unlisted in the game folder", [](auto& r) { sized_file(r / "X.ASI", 1000); },
                "ASI 'X.ASI' tidak dibenarkan."},
            {"listed, case ignored, 4 bytes over",
                [](auto& r) { sized_file(r / "scripts" / "CLEO.ASI", 140292); }, ""},
            {"listed, 5 bytes over", [](auto& r) { sized_file(r / "scripts" / "CLEO.ASI", 140293); },
                "ASI 'CLEO.ASI' tidak dibenarkan."},
            {"a subfolder of scripts is not examined",
                [](auto& r) { sized_file(r / "scripts" / "sub" / "x.asi", 1); }, ""},
            {"modloader's own entries are examined",
                [](auto& r) { sized_file(r / "modloader" / "x.asi", 1); }, "ASI 'x.asi' tidak dibenarkan."},
            {"a folder named like a plugin", [](auto& r) { folder(r / "x.asi"); }, ""},
            {"a link to a listed plugin",
                [](auto& r) {
                    // The name is taken from the link and the size from the target, which is
                    // called plugin and has no extension to go by.
                    sized_file(r / "store" / "plugin", 960000);
                    link(r / "store" / "plugin", r / "sampvoice.asi");
                },
                "", Needs::file_links},
            {"scripts as a file is skipped", [](auto& r) { sized_file(r / "scripts", 1); }, ""},
        });
}

TEST(ModloaderPlugins, RefusesScriptsAndPluginsAtAnyDepth)
{
    // Here the extension decides, and a listed plugin gets no exception: samp.asi is refused like
    // the one-byte files. The message has the name in lower case, so Foo.CS is reported as foo.cs,
    // unlike the CLEO and ASI checks, which keep the case found on disk.
    run_table(scan_modloader_plugins, "modloader",
        {
            {"textures only", [](auto& r) { sized_file(r / "modloader" / "SLV Mod" / "car.txd", 10); }, ""},
            {"named in lower case", [](auto& r) { sized_file(r / "modloader" / "a" / "b" / "Foo.CS", 1); },
                "'foo.cs' tidak dibenarkan."},
            {"inside the pack", [](auto& r) { sized_file(r / "modloader" / "SLV Mod" / "x.cleo", 1); },
                "'x.cleo' tidak dibenarkan."},
            {"a listed ASI is still refused here",
                [](auto& r) { sized_file(r / "modloader" / "samp.asi", 1474560); },
                "'samp.asi' tidak dibenarkan."},
            {"a folder named like a script", [](auto& r) { folder(r / "modloader" / "dir.asi"); }, ""},
            {"a link to a folder outside is followed",
                [](auto& r) {
                    // The plugin is outside modloader, and the walk reaches it through a link
                    // placed inside the pack.
                    sized_file(r / "outside" / "hidden.asi", 1);
                    link(r / "outside", r / "modloader" / "SLV Mod" / "extra");
                },
                "'hidden.asi' tidak dibenarkan.", Needs::folder_links},
            {"a link loop ends",
                [](auto& r) {
                    folder(r / "modloader" / "SLV Mod");
                    link(r / "modloader", r / "modloader" / "SLV Mod" / "loop");
                },
                "", Needs::folder_links},
        });
}

TEST(ProtectedDataFiles, RefusesChangedFilesAndCopiesUnderModloader)
{
    // Sizes must match to the byte here, with no margin: gta.img is refused at 945043455 and at
    // 945043457. A copy under modloader is refused even at its proper size, and the message
    // depends on the depth: directly inside, the name is given in lower case, and in a subfolder
    // as found.
    run_table(check_protected_data_files, "",
        {
            {"none of the folders", [](auto&) {}, ""},
            {"all three at their sizes",
                [](auto& r) {
                    sized_file(r / "anim" / "ped.ifp", 1433248);
                    sized_file(r / "models" / "gta.img", 945043456);
                    sized_file(r / "data" / "pedstats.dat", 3604);
                },
                ""},
            {"gta.img one byte short", [](auto& r) { sized_file(r / "models" / "gta.img", 945043455); },
                "gta.img telah diubah. Tidak dibenarkan."},
            {"gta.img one byte long", [](auto& r) { sized_file(r / "models" / "gta.img", 945043457); },
                "gta.img telah diubah. Tidak dibenarkan."},
            {"a folder named ped.ifp", [](auto& r) { folder(r / "anim" / "ped.ifp"); },
                "ped.ifp telah diubah (anim). Tidak dibenarkan."},
            {"a broken link counts as absent", [](auto& r) { link(r / "nowhere", r / "anim" / "ped.ifp"); },
                "", Needs::file_links},
            {"pedstats.dat changed", [](auto& r) { sized_file(r / "data" / "pedstats.dat", 3605); },
                "pedstats.dat telah diubah. Tidak dibenarkan."},
            {"directly in modloader, any case",
                [](auto& r) { sized_file(r / "modloader" / "PEDSTATS.DAT", 3604); },
                "pedstats.dat tidak dibenarkan."},
            {"ped.ifp directly in modloader", [](auto& r) { sized_file(r / "modloader" / "Ped.Ifp", 1); },
                "ped.ifp tidak dibenarkan."},
            {"in a subfolder, named as found",
                [](auto& r) { sized_file(r / "modloader" / "X" / "PEDSTATS.DAT", 3604); },
                "PEDSTATS.DAT dalam modloader tidak dibenarkan."},
            {"anim comes before modloader",
                [](auto& r) {
                    // Two rules are broken, the size in anim and the copy in modloader, and the
                    // anim message shows which is checked first.
                    sized_file(r / "anim" / "ped.ifp", 5);
                    sized_file(r / "modloader" / "pedstats.dat", 3604);
                },
                "ped.ifp telah diubah (anim). Tidak dibenarkan."},
            {"modloader comes before data",
                [](auto& r) {
                    // The one-byte pedstats.dat would be refused too, so the message about ped.ifp
                    // puts the modloader step before data.
                    sized_file(r / "modloader" / "ped.ifp", 1);
                    sized_file(r / "data" / "pedstats.dat", 1);
                },
                "ped.ifp tidak dibenarkan."},
            {"a link loop under modloader ends",
                [](auto& r) {
                    folder(r / "modloader" / "a");
                    link(r / "modloader", r / "modloader" / "a" / "loop");
                },
                "", Needs::folder_links},
        });
}

} // namespace
} // namespace slv::test
