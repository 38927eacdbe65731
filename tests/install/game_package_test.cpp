/*
 * Builds small Zip archives with ZipWriter, unpacks them with extract_game_package, and compares
 * the files on disk and the error text with what each case expects. The name rules are first
 * checked on entry_relative_path alone, then again through a whole extraction. Entries are
 * unpacked in archive order and the first failing one ends the run, so files written before it
 * stay; an archive that cannot be read as a whole, or whose entries overlap, fails before the game
 * folder is made. The game folder lies two levels below the temporary root, which leaves room to
 * see a file that lands beside or above it.
 */
#include "install/game_package.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "install/zip_reader.h"
#include "install/zip_writer.h"
#include "platform/files.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/links.h"
#include "tests/support/system_abilities.h"
#include "tests/support/system_failures.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using namespace std::string_literals;
using test::make_archive;
using test::must;
using test::random_bytes;
using test::text_bytes;
using test::with_method;

// Dot parts are dropped, not resolved: "data/../x.txt" becomes "data/x.txt", not "x.txt". Drive,
// server, share and device prefixes go too, a backslash separates like a slash, and a NUL ends the
// name. Three dots are an ordinary name, and a name with nothing left gives an empty path.
TEST(EntryRelativePath, KeepsOnlyOrdinaryNames)
{
    struct Case {
        // A std::string, because one row holds a NUL inside the name; a plain C string would end
        // there and the part after it would go untested.
        std::string name;
        const char* expected;
        // Rows that leave this out run on every system.
        test::Needs needs = test::Needs::nothing;
    };
    const Case cases[] = {
        {"../../evil.dll", "evil.dll"},
        {"/abs/file.txt", "abs/file.txt"},
        {R"(C:\Windows\x.dll)", "Windows/x.dll"},
        {"c:relative.txt", "relative.txt"},
        {R"(\\server\share\x)", "x"},
        {"//server/share/dir/y", "dir/y"},
        {R"(\\?\C:\Games\z.txt)", "Games/z.txt"},
        {R"(\\?\UNC\server\share\u.txt)", "u.txt"},
        {R"(\\?\Volume{1}\v.txt)", "v.txt"},
        {R"(\\.\COM1\d.txt)", "d.txt"},
        {"data/../x.txt", "data/x.txt"},
        {"./a/./b//c", "a/b/c"},
        {"name.txt\0/../../evil.dll"s, "name.txt"},
        {"models\\gta3.img", "models/gta3.img"},
        {"modloader/", "modloader"},
        {"dir\\", "dir"},
        {"...", "..."},
        {"..", ""},
        {"/", ""},
        // Where a colon cannot be part of a name, "1:" is a drive and goes like any other.
        {"1:x/y", "1:x/y", test::Needs::colon_names},
        {"Gr\u00FCn/\u00DF.txt", "Gr\u00FCn/\u00DF.txt"},
    };
    for (const Case& c : cases) {
        if (!test::row_runs_here(c.needs, c.name)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        // The generic form has forward slashes on every system, and UTF-8 keeps the non-ASCII row
        // independent of the system's code page. The bytes are then copied, as a char8_t string
        // does not compare with a char one.
        const std::u8string path = entry_relative_path(c.name).generic_u8string();
        EXPECT_EQ(std::string(path.begin(), path.end()), c.expected);
    }
}

class GamePackageTest : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it, and members are initialised in
    // order of declaration. None of those paths exists on disk yet, which the tests that expect no
    // game folder rely on.
    test::TempFolder root;
    fs::path launcher = root / "launcher";
    fs::path game = launcher / "Game Files";
    fs::path package = launcher / "gtasa.zip";

    void write_package(const std::string& bytes) { test::write_file(package, bytes); }

    // Every regular file below the temporary root, relative to it, with its content.
    std::map<std::string, std::string> files_below_root() const
    {
        std::map<std::string, std::string> files;
        for (const auto& item : fs::recursive_directory_iterator(root.path())) {
            // The package is the test's input, so it is left out. Folders are not listed either: a
            // test that cares about an empty folder has to look for it itself.
            if (item.is_regular_file() && item.path() != package) {
                files[fs::relative(item.path(), root.path()).generic_string()] = test::read_file(item.path());
            }
        }
        return files;
    }
};

// No directory entries are added here, so data, models and audio/sfx have to be made from the file
// names alone.
TEST_F(GamePackageTest, UnpacksEveryMethodAndCreatesParents)
{
    // An odd length, so reading it in blocks of any even size ends with a partial block.
    const std::string big_random = random_bytes(1'000'003, 7);
    const std::string big_text = text_bytes(2'000'000, 8);
    write_package(make_archive([&](ZipWriter& w) {
        must(w.add("gta_sa.exe", big_random, with_method(ZipMethod::stored)));
        must(w.add("data/handling.cfg", big_text, with_method(ZipMethod::deflate)));
        must(w.add("models\\gta3.img", big_random, with_method(ZipMethod::bzip2)));
        must(w.add("audio/sfx/GENRL", big_text, with_method(ZipMethod::zstd)));
        must(w.add("empty.txt", "", with_method(ZipMethod::deflate)));
    }));

    auto result = extract_game_package(package, game);
    ASSERT_TRUE(result) << result.error();
    const std::map<std::string, std::string> expected = {
        {"launcher/Game Files/gta_sa.exe", big_random},
        {"launcher/Game Files/data/handling.cfg", big_text},
        {"launcher/Game Files/models/gta3.img", big_random},
        {"launcher/Game Files/audio/sfx/GENRL", big_text},
        {"launcher/Game Files/empty.txt", ""},
    };
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both maps, megabytes of content,
    // on a mismatch. Comparing whole maps also catches files that should not be there.
    EXPECT_TRUE(files_below_root() == expected);
}

// Each content names its target and no two targets are the same, so a file that ends up under
// another entry's name is noticed.
TEST_F(GamePackageTest, HostileNamesStayInsideTheGameFolder)
{
    const std::pair<std::string, std::string> entries[] = {
        {"../../evil.dll", "evil.dll"},
        {"/abs/file.txt", "abs/file.txt"},
        {R"(C:\Windows\x.dll)", "Windows/x.dll"},
        {R"(\\server\share\x)", "x"},
        {"data/../x.txt", "data/x.txt"},
        {"cut.asi\0/../../../etc/passwd"s, "cut.asi"},
        {"models\\gta3.img", "models/gta3.img"},
        {"../../../../../../../../tmp/escape.txt", "tmp/escape.txt"},
    };
    write_package(make_archive([&](ZipWriter& w) {
        for (const auto& [name, target] : entries) {
            must(w.add(name, "content of " + target));
        }
    }));

    auto result = extract_game_package(package, game);
    ASSERT_TRUE(result) << result.error();
    std::map<std::string, std::string> expected;
    for (const auto& [name, target] : entries) {
        expected["launcher/Game Files/" + target] = "content of " + target;
    }
    // Followed literally, "../../evil.dll" would climb from the game folder to the temporary root
    // and appear here as an extra file. The eight-level climb would leave the root altogether, and
    // shows up as a missing "tmp/escape.txt" instead.
    EXPECT_TRUE(files_below_root() == expected);
}

TEST_F(GamePackageTest, DirectoryEntriesAndATrailingBackslash)
{
    write_package(make_archive([](ZipWriter& w) {
        must(w.add_directory("modloader/"));
        must(w.add_directory("data/maps/"));
        // A trailing backslash does not make a directory entry: this becomes an empty file called
        // "dir". The next entry then needs a folder of that name, and that is the one that fails.
        must(w.add("dir\\", ""));
        must(w.add("dir/a.txt", "under a file"));
    }));

    auto result = extract_game_package(package, game);
    ASSERT_FALSE(result);
    // The folder cannot be made where the file is.
    EXPECT_EQ(result.error(), test::system_text(test::FileFailure::folder_where_a_file_is));
    // The failure comes from the last entry, so the results of the three before it are still in
    // place.
    EXPECT_TRUE(fs::is_directory(game / "modloader"));
    EXPECT_TRUE(fs::is_empty(game / "modloader"));
    EXPECT_TRUE(fs::is_directory(game / "data" / "maps"));
    EXPECT_TRUE(fs::is_regular_file(game / "dir"));
    EXPECT_EQ(fs::file_size(game / "dir"), 0u);
}

TEST_F(GamePackageTest, ALaterDuplicateReplacesTheEarlierFile)
{
    // Where names ignore case, "A.TXT" would be "a.txt" itself: that entry needs a system that
    // tells them apart.
    const bool other_case = test::row_runs_here(test::Needs::case_sensitive_names, "A.TXT beside a.txt");
    // Longer than its replacement, so a write that did not cut the old file short would leave a
    // tail behind "new". The two versions of a.txt differ in length in the same direction.
    test::write_file(game / "existing.txt", "an older and much longer content");
    write_package(make_archive([&](ZipWriter& w) {
        must(w.add("a.txt", "the first, longer version"));
        if (other_case) {
            must(w.add("A.TXT", "other case"));
        }
        // Differs from "a.txt" as an archive name but reduces to the same path, so the two meet
        // only on disk, where the later one wins.
        must(w.add("./a.txt", "second"));
        must(w.add("existing.txt", "new"));
    }));

    auto result = extract_game_package(package, game);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(game / "a.txt"), "second");
    if (other_case) {
        EXPECT_EQ(test::read_file(game / "A.TXT"), "other case");
    }
    EXPECT_EQ(test::read_file(game / "existing.txt"), "new");
}

// The encrypted entry is refused when its turn comes, not when the archive is opened. The
// comparison at the end also rules out an empty three.txt left by a started write.
TEST_F(GamePackageTest, AnEncryptedThirdEntryStopsAfterTheFirstTwo)
{
    ZipEntryOptions encrypted;
    encrypted.encrypted_flag = true;
    write_package(make_archive([&](ZipWriter& w) {
        must(w.add("one.txt", "1"));
        must(w.add("two.txt", "2"));
        must(w.add("three.txt", "3", encrypted));
        must(w.add("four.txt", "4"));
    }));

    auto result = extract_game_package(package, game);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unsupported Zip archive: Password required to decrypt file");
    const std::map<std::string, std::string> expected = {
        {"launcher/Game Files/one.txt", "1"},
        {"launcher/Game Files/two.txt", "2"},
    };
    EXPECT_TRUE(files_below_root() == expected);
}

TEST_F(GamePackageTest, AWrongChecksumFailsAfterTheFileIsWritten)
{
    const std::string content = text_bytes(40'000, 9);
    ZipEntryOptions wrong;
    // Any value but the content's real CRC would do. The data itself is intact, which is why the
    // written file can be compared with it below.
    wrong.recorded_crc = 0xDEADBEEF;
    write_package(make_archive([&](ZipWriter& w) {
        must(w.add("first.txt", "fine"));
        must(w.add("damaged.dat", content, wrong));
        must(w.add("never.txt", "not reached"));
    }));

    auto result = extract_game_package(package, game);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid checksum");
    // The checksum can be judged only once all the bytes have been read, and by then they are in
    // the file. A failed extraction can therefore leave a complete-looking file behind.
    EXPECT_TRUE(test::read_file(game / "damaged.dat") == content);
    EXPECT_FALSE(fs::exists(game / "never.txt"));
}

TEST_F(GamePackageTest, OverlappingEntriesWriteNothing)
{
    ZipFinishOptions finish;
    // Changes only the central directory; the entries' data is written once, as usual.
    finish.edit_directory = [](std::vector<ZipCentralRecord>& records) {
        // A thousand names for one piece of compressed data.
        const ZipCentralRecord shared = records[1];
        // The record is copied out first because push_back may move the vector's storage and leave
        // a reference dangling. The copies differ in name only, copy0.bin to copy999.bin, so 1,001
        // records claim the same data. Unpacked one by one they would come to about a gigabyte.
        for (int i = 0; i < 1000; ++i) {
            records.push_back(shared);
            records.back().name = "copy" + std::to_string(i) + ".bin";
        }
    };
    write_package(make_archive(
        [](ZipWriter& w) {
            must(w.add("innocent.txt", "written first, if anything were"));
            must(w.add("zeros.bin", std::string(1'000'000, '\0')));
        },
        finish));

    auto result = extract_game_package(package, game);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid Zip archive: Entries overlap each other");
    // Not even innocent.txt, which overlaps nothing, is written: the overlap is found before the
    // first entry is unpacked.
    EXPECT_FALSE(fs::exists(game));
}

// Success does not promise that the game folder exists; it is made only once an entry needs it.
TEST_F(GamePackageTest, AnEmptyArchiveCreatesNothing)
{
    write_package(make_archive([](ZipWriter&) {}));
    auto result = extract_game_package(package, game);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(fs::exists(game));
}

TEST_F(GamePackageTest, PackageFailuresCarryTheirTexts)
{
    struct Case {
        const char* label;
        // Run inside the loop, just before the extraction, because all the rows share one package
        // path.
        std::function<void()> arrange;
        std::string expected;
    };
    // Only the last case gets as far as writing.
    const Case cases[] = {
        // Empty: the system's own text for opening the missing package.
        {"no package file", [&] { fs::remove(package); }, ""},
        {"empty package file", [&] { write_package(""); }, "invalid Zip archive: Invalid zip header"},
        {"truncated download",
            [&] {
                auto bytes
                    = make_archive([](ZipWriter& w) { must(w.add("a.bin", random_bytes(100'000, 10))); });
                // Cuts off the tail, where a Zip archive keeps its central directory. The content
                // has to stay well above 60,000 bytes when packed, or resize would pad the archive
                // with zeros instead of cutting it.
                bytes.resize(60'000);
                write_package(bytes);
            },
            "invalid Zip archive: Could not find central directory end"},
        {"corrupt deflate data",
            [&] {
                ZipEntryOptions options;
                // The archive around this data is sound, so it opens normally and the failure
                // comes only while the entry is being unpacked.
                options.raw_data = std::string("\xFF\xFF\xFF\xFF", 4);
                write_package(make_archive([&](ZipWriter& w) { must(w.add("a.txt", "abc", options)); }));
            },
            "corrupt deflate stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        auto result = extract_game_package(package, game);
        ASSERT_FALSE(result);
        // Worked out after arrange has removed the package, since read_file must fail for there to
        // be an error text to compare with.
        const std::string expected = c.expected.empty() ? platform::read_file(package).error() : c.expected;
        EXPECT_EQ(result.error(), expected);
        // The rows share one game folder, and the corrupt deflate row leaves it behind. It has to
        // stay last, or the rows after it would find a folder they expect to be absent.
        EXPECT_EQ(fs::exists(game), c.expected == "corrupt deflate stream");
    }
}

// The expected texts come from system_text because the wording belongs to the operating system and
// differs between systems.
TEST_F(GamePackageTest, FolderAndFileFailuresCarryTheSystemsText)
{
    write_package(make_archive([](ZipWriter& w) {
        must(w.add_directory("taken/"));
        must(w.add("taken", "a file where a folder is"));
    }));
    auto is_directory = extract_game_package(package, game);
    ASSERT_FALSE(is_directory);
    EXPECT_EQ(is_directory.error(), test::system_text(test::FileFailure::file_where_a_folder_is));

    // The game folder itself cannot be made below a file.
    test::write_file(root / "plain-file", "x");
    write_package(make_archive([](ZipWriter& w) { must(w.add("a.txt", "a")); }));
    // The target's parent is a regular file, so this fails on making the folder, before a.txt can
    // be opened.
    auto not_directory = extract_game_package(package, root / "plain-file" / "Game Files");
    ASSERT_FALSE(not_directory);
    EXPECT_EQ(not_directory.error(), test::system_text(test::FileFailure::folder_below_a_file));
}

// Links already in the game folder (a folder link, a file link, a dangling one) are never
// followed: the entry that would pass through one fails, and nothing outside is written.
// A reused file was checked when the update was planned, by its name; it may have changed since.
// What stands in the new folder is checked again, so a file swapped in between is refused.
TEST_F(GamePackageTest, AReusedFileIsCheckedAsItStandsInTheNewFolder)
{
    const std::string genuine = "the signed bytes";
    write_package(make_archive([&](ZipWriter& w) { must(w.add("data/kept.cfg", genuine)); }));
    auto archive = ZipArchive::open(package).value();
    // Computed in a lambda called on the spot, so that the digest can be const although the hash
    // is fed in steps.
    const platform::Sha256Digest signed_digest = [&] {
        platform::Sha256 hash;
        hash.update(std::span<const char>(genuine.data(), genuine.size()));
        return hash.finish();
    }();
    // Ignores the entry's index, as the archive has only one entry, and judges the size and digest
    // it is handed.
    const UnpackedEntryCheck check = [&](std::size_t, std::uint64_t size, const platform::Sha256Digest& digest) -> Result<void> {
        if (size != genuine.size() || digest != signed_digest) {
            return fail(std::string("not the signed file"));
        }
        return {};
    };
    struct Case {
        const char* name;
        std::string on_disk;
        bool accepted;
    };
    // Both contents are 16 bytes long, so the changed file passes the size comparison and only its
    // digest gives it away.
    const Case cases[] = {
        {"unchanged since it was checked", genuine, true},
        {"changed after it was checked", "other bytes here", false},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path installed = root / ("installed" + std::to_string(row));
        // The number goes up only after its use here, so both folders of a row carry the same one,
        // and each row builds into a folder that does not exist yet.
        const fs::path built = root / ("built" + std::to_string(row++));
        test::write_file(installed / "data" / "kept.cfg", c.on_disk);
        // The callback names an installed file to use in place of the entry's packed data. The
        // archive holds the genuine bytes in both rows, so the second can fail only if the check
        // sees what was taken from disk.
        const auto result = extract_game_package(archive, built,
            [&](std::size_t) -> std::optional<fs::path> { return installed / "data" / "kept.cfg"; }, check);
        EXPECT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error());
    }
}

TEST_F(GamePackageTest, LinksAlreadyInTheGameFolderAreNeverFollowed)
{
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "victim.txt", "untouched");
    struct Case {
        const char* link;
        fs::path points_to;
        const char* entry;
        test::Needs needs;
    };
    // The link stands as the direct parent, as a parent further up, as the file itself, as a
    // dangling file link and as the folder a directory entry names. Opening the dangling one for
    // writing would create fresh.txt outside.
    const Case cases[] = {
        {"data", outside, "data/planted.txt", test::Needs::folder_links},
        {"data", outside, "data/deeper/planted.txt", test::Needs::folder_links},
        {"victim.txt", outside / "victim.txt", "victim.txt", test::Needs::file_links},
        {"fresh.txt", outside / "fresh.txt", "fresh.txt", test::Needs::file_links},
        {"folder", outside, "folder/", test::Needs::folder_links},
    };
    int row = 0;
    for (const Case& c : cases) {
        ++row;
        if (!test::row_runs_here(c.needs, c.entry)) {
            continue;
        }
        SCOPED_TRACE(c.entry);
        // A game folder of its own for each row: emptying one that holds a link is remove_tree's
        // business, and the C++ library's would enter the link on Windows.
        const fs::path game_dir = launcher / ("Game Files " + std::to_string(row));
        fs::create_directories(game_dir);
        const auto linked = test::make_link(c.points_to, game_dir / c.link);
        ASSERT_TRUE(linked) << linked.error();
        write_package(make_archive([&](ZipWriter& w) {
            // A directory entry alone would leave no trace if an existing link were accepted as
            // the folder, so a file below it follows.
            if (std::string_view(c.entry).ends_with('/')) {
                must(w.add_directory(c.entry));
                must(w.add(std::string(c.entry) + "planted.txt", "planted"));
            } else {
                must(w.add(c.entry, "planted"));
            }
        }));
        const auto result = extract_game_package(package, game_dir);
        EXPECT_FALSE(result);
        std::set<std::string> outside_files;
        // Lists folders as well as files, so a "deeper" folder made through the link is caught
        // even if no file was written in it. The outside folder is shared by the rows and must
        // come out of each one unchanged.
        for (const auto& item : fs::directory_iterator(outside)) {
            outside_files.insert(item.path().filename().string());
        }
        EXPECT_EQ(outside_files, std::set<std::string>{"victim.txt"});
        // The list of names would not show a write through the link to victim.txt, so its content
        // is compared too.
        EXPECT_EQ(test::read_file(outside / "victim.txt"), "untouched");
    }
}

} // namespace
} // namespace slv
