// The whole game folder check: the order of its steps and the d3d9.dll check.
#include "validate/folder_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/validate/game_folder_fixture.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t pack_figure = 5000;
constexpr const char* custom_saa2_missing
    = "Folder 'CustomSAA2' mesti berada dalam folder Game Files. Jangan padam atau ubah folder tersebut.";
constexpr const char* custom_saa2_changed = "Folder 'CustomSAA2' Jangan tambah buang fail dalam folder ini.";
constexpr const char* pack_missing
    = "Folder 'SLV Mod' mesti berada di dalam modloader. Jangan ubah atau padam folder tersebut.";

// CustomSAA2 at its size and a ModLoader pack at the published figure.
void acceptable(const fs::path& r)
{
    // The two files add up to 10000000 + 469934 = 10469934 bytes, the same total that other rows
    // put into a single file. Splitting them over two levels also shows that subfolders are
    // counted.
    sized_file(r / "CustomSAA2" / "hud.txd", 10000000);
    sized_file(r / "CustomSAA2" / "fonts" / "font.txd", 469934);
    sized_file(r / "modloader" / "SLV Mod" / "car.dff", pack_figure);
}

// Builds a row's folder in two steps: the acceptable layout first, then the row's own change,
// which may therefore resize or link to files that already exist. The returned function holds its
// own copy of `more`, since it runs after this call has returned.
Arrange acceptable_and(Arrange more)
{
    return [more](const fs::path& r) {
        acceptable(r);
        more(r);
    };
}

TEST(ValidateGameFolder, StepsRunInOrderAndTheFirstMessageWins)
{
    // Rows about order break two rules at once, and the message expected tells which step ran
    // first. The row for the pack before CustomSAA2, for instance, has a one-byte pack and no
    // CustomSAA2 at all, yet expects the pack's message.
    const std::vector<FolderCase> cases = {
        {"acceptable", acceptable, ""},
        {"empty game folder", [](auto&) {}, custom_saa2_missing},
        {"modloader is optional", [](auto& r) { sized_file(r / "CustomSAA2" / "all", 10469934); }, ""},
        {"SAMPFUNCS before moonloader", acceptable_and([](auto& r) {
             // Both forbidden folders are present, so the message has to come from the SAMPFUNCS
             // step.
             folder(r / "moonloader");
             folder(r / "SAMPFUNCS");
         }),
            "Folder 'SAMPFUNCS' tidak dibenarkan."},
        {"moonloader", acceptable_and([](auto& r) { folder(r / "moonloader"); }),
            "Folder 'moonloader' tidak dibenarkan."},
        {"a link to a folder counts as the folder",
            acceptable_and([](auto& r) { link(r / "CustomSAA2", r / "moonloader"); }),
            "Folder 'moonloader' tidak dibenarkan.", Needs::folder_links},
        {"files named like the forbidden folders", acceptable_and([](auto& r) {
             sized_file(r / "SAMPFUNCS", 1);
             sized_file(r / "moonloader", 1);
         }),
            ""},
        {"the modloader walk comes before the missing pack",
            [](auto& r) {
                // There is a script under modloader but no SLV Mod folder, so two messages are
                // possible. CustomSAA2 has its right size here and cannot be the cause.
                sized_file(r / "modloader" / "x" / "Foo.CS", 1);
                sized_file(r / "CustomSAA2" / "all", 10469934);
            },
            "'foo.cs' tidak dibenarkan."},
        {"modloader without the pack", [](auto& r) { folder(r / "modloader"); }, pack_missing},
        {"pack one byte larger",
            acceptable_and([](auto& r) { sized_file(r / "modloader" / "SLV Mod" / "x", 1); }),
            "Folder 'SLV Mod' Jangan tambah buang fail dalam folder ini."},
        {"a link to a file inside the pack adds nothing", acceptable_and([](auto& r) {
             // Counting the link's target would make the pack 5000 + 123456 = 128456 bytes, and
             // the comparison with 5000 would fail.
             sized_file(r / "big", 123456);
             link(r / "big", r / "modloader" / "SLV Mod" / "big");
         }),
            "", Needs::file_links},
        {"a link to a folder inside the pack adds nothing, even back up the tree",
            acceptable_and([](auto& r) {
                // Following the first link would add CustomSAA2's 10469934 bytes to the pack, and
                // the second leads back to the folder that holds the pack. The modloader script
                // walk does follow folder links, so this row also needs that walk to end.
                link(r / "CustomSAA2", r / "modloader" / "SLV Mod" / "fonts");
                link(r / "modloader", r / "modloader" / "SLV Mod" / "loop");
            }),
            "", Needs::folder_links},
        {"a link to a folder inside CustomSAA2 adds nothing", acceptable_and([](auto& r) {
             sized_file(r / "elsewhere" / "more.txd", 10);
             link(r / "elsewhere", r / "CustomSAA2" / "more");
         }),
            "", Needs::folder_links},
        {"the pack check comes before CustomSAA2",
            [](auto& r) { sized_file(r / "modloader" / "SLV Mod" / "car.dff", 1); },
            "Folder 'SLV Mod' Jangan tambah buang fail dalam folder ini."},
        {"CustomSAA2 one byte larger",
            acceptable_and([](auto& r) { sized_file(r / "CustomSAA2" / "extra", 1); }), custom_saa2_changed},
        {"CustomSAA2 one byte smaller",
            acceptable_and([](auto& r) { fs::resize_file(r / "CustomSAA2" / "hud.txd", 9999999); }),
            custom_saa2_changed},
        {"CustomSAA2 as a file", [](auto& r) { sized_file(r / "CustomSAA2", 10469934); },
            custom_saa2_missing},
        {"CLEO before ASI", acceptable_and([](auto& r) {
             // Each of these two files is refused by its own check, so the CLEO message shows that
             // its check runs before the one for plugins.
             sized_file(r / "cleo" / "readme.txt", 1);
             sized_file(r / "X.ASI", 1);
         }),
            "CLEO 'readme.txt' tidak dibenarkan."},
        {"ASI before the protected files", acceptable_and([](auto& r) {
             sized_file(r / "X.ASI", 1);
             sized_file(r / "models" / "gta.img", 1);
         }),
            "ASI 'X.ASI' tidak dibenarkan."},
        {"protected files last", acceptable_and([](auto& r) { sized_file(r / "models" / "gta.img", 1); }),
            "gta.img telah diubah. Tidak dibenarkan."},
        {"d3d9.dll is not this check's business",
            acceptable_and([](auto& r) { test::write_file(r / "d3d9.dll", "mod_sa"); }), ""},
    };
    // The fetch is replaced by a function that returns the figure at once, so no server is needed.
    // One cache serves the whole table, as the figure is the same for each row.
    ModLoaderSizeCache cache([]() -> Result<std::uint64_t> { return pack_figure; });
    for (const auto& c : cases) {
        if (!row_runs_here(c.needs, c.what)) {
            continue;
        }
        TempFolder dir;
        c.arrange(dir.path());
        const auto outcome = validate_game_folder(dir.path(), cache);
        if (c.message.empty()) {
            EXPECT_TRUE(outcome) << c.what << ": " << outcome.error();
        } else {
            // ASSERT leaves the test here because error() is read next and needs a failed outcome;
            // the rows after this one are then not run.
            ASSERT_FALSE(outcome) << c.what;
            EXPECT_EQ(outcome.error(), c.message) << c.what;
        }
    }
}

// The game folder itself is acceptable, so the failure can come from nothing but the fetch. The
// pack check hands the fetch's text on unchanged instead of calling the pack altered.
TEST(ValidateGameFolder, AStoredFetchFailureIsThePacksOutcome)
{
    TempFolder dir;
    acceptable(dir.path());
    ModLoaderSizeCache cache([]() -> Result<std::uint64_t> { return fail("Unable to verify ModLoader."); });
    const auto outcome = validate_game_folder(dir.path(), cache);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Unable to verify ModLoader.");
}

TEST(CheckD3d9Mod, RefusesTheMarkerInAnyCaseAfterTheAlert)
{
    struct Case {
        const char* what;
        Arrange arrange;
        bool refused;
        Needs needs = Needs::nothing;
    };
    // The mixed-case row passes an explicit length of 14 because its content has a zero byte at
    // index 2, where a plain C string would end. The marker then lies at indexes 6 to 11, after
    // that zero, so a search that stops at a zero byte would miss it.
    const std::vector<Case> cases = {
        {"no d3d9.dll", [](auto&) {}, false},
        {"mixed case inside",
            [](auto& r) { test::write_file(r / "d3d9.dll", std::string("MZ\0\x01xxMoD_Sa yy", 14)); }, true},
        {"at the very end", [](auto& r) { test::write_file(r / "d3d9.dll", "abcmod_sa"); }, true},
        {"only five bytes of it", [](auto& r) { test::write_file(r / "d3d9.dll", "mod_s"); }, false},
        {"a different separator", [](auto& r) { test::write_file(r / "d3d9.dll", "MOD-SA mod sa"); }, false},
        {"a folder named d3d9.dll", [](auto& r) { folder(r / "d3d9.dll"); }, false},
        {"a link to a file with the marker",
            [](auto& r) {
                test::write_file(r / "real.dll", "MOD_SA");
                link(r / "real.dll", r / "d3d9.dll");
            },
            true, Needs::file_links},
    };
    for (const auto& c : cases) {
        if (!row_runs_here(c.needs, c.what)) {
            continue;
        }
        TempFolder dir;
        c.arrange(dir.path());
        std::vector<std::string> events;
        // Records the alert's arguments in the same list that later takes the outcome, so one
        // comparison covers the values, the number of alerts and their order relative to the
        // return.
        const CheatAlert alert
            = [&events](std::string_view ucp, std::string_view hwid, std::string_view reason) {
                  events.push_back(std::string(ucp) + "|" + std::string(hwid) + "|" + std::string(reason));
              };
        const auto outcome = check_d3d9_mod(dir.path(), "Ali_Baba", "ABC123", alert);
        // The alert must already have gone out when the message comes back.
        events.push_back(outcome ? "success" : outcome.error());
        if (c.refused) {
            EXPECT_EQ(events,
                (std::vector<std::string>{"Ali_Baba|ABC123|Sobeit menu detected",
                    "Detected 'mod_sa' mod installed. Please remove this mod before playing."}))
                << c.what;
        } else {
            // An accepted folder must raise no alert, since an extra entry before success would
            // break the comparison.
            EXPECT_EQ(events, std::vector<std::string>{"success"}) << c.what;
        }
    }
}

} // namespace
} // namespace slv::test
