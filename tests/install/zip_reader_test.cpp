/*
 * Builds zip archives in memory, opens them with the reader under test and compares entries, names
 * and error texts exactly. Valid input comes straight from the writer. Damaged input is made by
 * editing the directory records before they are written, by patching finished bytes, or by giving
 * the writer false values. Bytes then go through opening and a piecewise read of each entry, and
 * the damage table folds both stages into one string holding the first error. An archive made from
 * a string keeps reading from it, so the tests hold that string until their last read.
 */
#include "install/zip_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "install/zip_writer.h"
#include "platform/files.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using test::end_record_position;
using test::find_signature;
using test::make_archive;
using test::must;
using test::patch16;
using test::patch32;
using test::patch64;
using test::random_bytes;
using test::text_bytes;
using test::with_method;

// The values are little-endian, so 0x04034b50 lies in the file as 50 4B 03 04, which is "PK"
// followed by 3 and 4. Adding 1, 2 or 3 to a found position therefore hits a single signature
// byte.
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;

// Expected texts take their prefix from the reader's own constant, so a test spells out just the
// detail. Checksum and codec errors carry no such prefix and are compared as they stand.
std::string invalid(std::string_view detail)
{
    return std::string(zip_invalid_prefix) + std::string(detail);
}

std::string unsupported(std::string_view detail)
{
    return std::string(zip_unsupported_prefix) + std::string(detail);
}

// The archive reads from `bytes`, which must outlive it.
Result<ZipArchive> open_bytes(const std::string& bytes)
{
    return ZipArchive::open(memory_source(bytes));
}

// Reads an entry the way extraction does, in 8192-byte pieces; the failure, if any, replaces the
// content, and `delivered` receives what was handed out before it.
Result<std::string> read_entry(ZipArchive& archive, std::size_t index, std::string* delivered = nullptr)
{
    // An entry can be refused here, before any byte is read. The error is passed on like a read
    // error, but `delivered` is then left untouched.
    auto stream = archive.open_entry(index);
    if (!stream) {
        return fail(stream.error());
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        auto n = stream->read(buffer);
        if (!n) {
            // `delivered` is written on a failed read and not on success, so a caller that expects
            // success must use the returned content.
            if (delivered != nullptr) {
                *delivered = content;
            }
            return fail(n.error());
        }
        // Zero bytes mean the end of the entry. An empty entry thus returns "" after its first
        // read.
        if (*n == 0) {
            return content;
        }
        // An ASSERT macro would not compile here, because it returns from the function without a
        // value. The EXPECT form records the failure and carries on.
        EXPECT_LE(*n, sizeof buffer);
        content.append(buffer, *n);
    }
}

// The error of opening the archive, or else of reading its entries in order; "" when all is well.
std::string first_failure(const std::string& bytes)
{
    auto archive = open_bytes(bytes);
    if (!archive) {
        return archive.error();
    }
    // Reading stops at the first bad entry. A case that damages the second entry therefore also
    // relies on the first one reading without error.
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
        if (auto content = read_entry(*archive, i); !content) {
            return content.error();
        }
    }
    return "";
}

// Crosses four methods, two ZIP64 settings, two descriptor settings and four contents, which makes
// 64 archives. A failed ASSERT leaves the whole test, so the combinations after it do not run.
TEST(ZipReader, ReadsEveryMethodInEveryRecordLayout)
{
    struct Content {
        const char* label;
        std::string bytes;
    };
    // The contents cover no data at all, data that fits one read, and data well past the 8192-byte
    // buffer: 300,000 bytes need at least 37 reads and 200,001 at least 25.
    const Content contents[] = {
        {"empty", ""},
        {"short text", "handling.cfg\r\n"},
        {"compressible, many pieces", text_bytes(300'000, 1)},
        {"incompressible, many pieces", random_bytes(200'001, 2)},
    };
    const ZipMethod methods[] = {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2, ZipMethod::zstd};
    for (const ZipMethod method : methods) {
        for (const bool zip64 : {false, true}) {
            for (const bool descriptor : {false, true}) {
                for (const Content& content : contents) {
                    SCOPED_TRACE(::testing::Message()
                        << "method " << static_cast<int>(method) << ", zip64 " << zip64 << ", descriptor "
                        << descriptor << ", " << content.label);
                    ZipEntryOptions options = with_method(method);
                    options.force_zip64 = zip64;
                    options.data_descriptor = descriptor;
                    ZipFinishOptions finish;
                    finish.force_zip64_end = zip64;
                    const std::string bytes = make_archive(
                        [&](ZipWriter& w) {
                            // A small entry in front moves the tested one away from offset 0, so a
                            // local header offset that is ignored or misread shows up.
                            must(w.add("first.txt", "one", with_method(ZipMethod::deflate)));
                            must(w.add("data/file.bin", content.bytes, options));
                        },
                        finish);
                    auto archive = open_bytes(bytes);
                    ASSERT_TRUE(archive) << archive.error();
                    ASSERT_EQ(archive->entry_count(), 2u);
                    const ZipEntry& entry = archive->entry(1);
                    EXPECT_EQ(entry.name, "data/file.bin");
                    EXPECT_EQ(entry.method, static_cast<std::uint16_t>(method));
                    EXPECT_EQ(entry.uncompressed_size, content.bytes.size());
                    EXPECT_FALSE(entry.is_directory());
                    auto first = read_entry(*archive, 0);
                    ASSERT_TRUE(first) << first.error();
                    EXPECT_EQ(*first, "one");
                    auto read = read_entry(*archive, 1);
                    ASSERT_TRUE(read) << read.error();
                    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of
                    // up to 300,000 bytes.
                    EXPECT_TRUE(*read == content.bytes);
                }
            }
        }
    }
}

TEST(ZipReader, ReadsAFileSourceAndReportsAMissingFile)
{
    // The folder is declared before the archives, so it is destroyed after them, when nothing here
    // reads from its files any more.
    test::TempFolder root;
    const std::string content = random_bytes(150'000, 3);
    const std::string bytes
        = make_archive([&](ZipWriter& w) { must(w.add("a.bin", content, with_method(ZipMethod::zstd))); });
    test::write_file(root / "package.zip", bytes);

    auto archive = ZipArchive::open(root / "package.zip");
    ASSERT_TRUE(archive) << archive.error();
    auto read = read_entry(*archive, 0);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == content);

    auto missing = ZipArchive::open(root / "absent.zip");
    ASSERT_FALSE(missing);
    // The system's own text for the missing file, as opening it anywhere else gives it.
    EXPECT_EQ(missing.error(), platform::read_file(root / "absent.zip").error());
}

// Swaps the first and third directory records while the entries' data stays where it was written.
// The archive must have at least three entries, as the indices are not checked.
ZipFinishOptions reordered()
{
    ZipFinishOptions finish;
    finish.edit_directory = [](std::vector<ZipCentralRecord>& records) { std::swap(records[0], records[2]); };
    return finish;
}

TEST(ZipReader, KeepsCentralDirectoryOrder)
{
    const std::string bytes = make_archive(
        [](ZipWriter& w) {
            must(w.add("a.txt", "A"));
            must(w.add("b.txt", "B"));
            must(w.add("c.txt", "C"));
        },
        reordered());
    auto archive = open_bytes(bytes);
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->entry_count(), 3u);
    EXPECT_EQ(archive->entry(0).name, "c.txt");
    EXPECT_EQ(archive->entry(1).name, "b.txt");
    EXPECT_EQ(archive->entry(2).name, "a.txt");
    // Index 0 now describes the entry written last, so getting "C" shows that data is found
    // through the record's offset and not by position. A failed read becomes "?" and fails the
    // comparison.
    EXPECT_EQ(read_entry(*archive, 0).value_or("?"), "C");
}

TEST(ZipReader, DecodesNamesByTheirFlag)
{
    struct Case {
        std::string stored;
        ZipNameEncoding encoding;
        std::string decoded;
    };
    // The flag decides, not the look of the bytes. C3 A9 is valid UTF-8, yet under cp437 it gives
    // two characters, U+251C and U+2310. Under UTF-8, FF can never occur and C3 lacks its
    // continuation byte before "n", so each becomes one U+FFFD and the rest of the name survives.
    const Case cases[] = {
        {"Gr\xC3\xBCn/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt", ZipNameEncoding::utf8,
            "Gr\u00FCn/\u0444\u0430\u0439\u043B.txt"},
        {"bad\xFF\xC3name", ZipNameEncoding::utf8, "bad\uFFFD\uFFFDname"},
        {"\x80\x81\xE1\x9C.txt", ZipNameEncoding::cp437, "\u00C7\u00FC\u00DF\u00A3.txt"},
        {"caf\xC3\xA9", ZipNameEncoding::cp437, "caf\u251C\u2310"},
        {"\xB0\xDB\xFE\xFF", ZipNameEncoding::cp437, "\u2591\u2588\u25A0\u00A0"},
        {"plain/ascii.txt", ZipNameEncoding::cp437, "plain/ascii.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decoded);
        ZipEntryOptions options;
        options.name_encoding = c.encoding;
        const std::string bytes = make_archive([&](ZipWriter& w) { must(w.add(c.stored, "x", options)); });
        auto archive = open_bytes(bytes);
        ASSERT_TRUE(archive) << archive.error();
        EXPECT_EQ(archive->entry(0).name, c.decoded);
        // The undecoded bytes must stay available too, even where decoding replaced some of them.
        EXPECT_EQ(archive->entry(0).raw_name, c.stored);
    }
}

TEST(ZipReader, ReadsEntriesBeyondFourGibibytes)
{
    // A sparse gap puts the archive's records past the 32-bit range, so its offsets can only be
    // given in ZIP64 fields, without writing gigabytes.
    test::TempFolder root;
    // 5 << 30 is 5,368,709,120, above the 32-bit limit of 4,294,967,295. The writer counts its
    // offsets from this value, so the file must hold exactly this many bytes before the written
    // ones.
    constexpr std::uint64_t gap = 5ull << 30;
    const std::string content = text_bytes(100'000, 4);
    ZipWriter writer(gap);
    must(writer.add("one.txt", content));
    must(writer.add("two.bin", "2", with_method(ZipMethod::stored)));
    must(writer.finish());
    // Checks the premise: without a ZIP64 record the rest of the test would pass through the
    // ordinary 32-bit fields and prove nothing.
    ASSERT_TRUE(writer.records()[0].zip64);
    {
        // The order matters: create the file, close it, stretch it to the gap, then reopen it in
        // append mode. Opening without `app` would truncate the file and lose the gap. The block
        // ends before the archive is opened, so the appended bytes are flushed by then.
        std::ofstream out(root / "big.zip", std::ios::binary);
        out.close();
        std::filesystem::resize_file(root / "big.zip", gap);
        std::ofstream append(root / "big.zip", std::ios::binary | std::ios::app);
        append.write(writer.bytes().data(), static_cast<std::streamsize>(writer.bytes().size()));
        ASSERT_TRUE(append.good());
    }
    auto archive = ZipArchive::open(root / "big.zip");
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->entry_count(), 2u);
    EXPECT_GT(archive->entry(1).local_header_offset, 0xFFFFFFFFull);
    EXPECT_TRUE(read_entry(*archive, 0).value_or("?") == content);
    EXPECT_EQ(read_entry(*archive, 1).value_or("?"), "2");
}

TEST(ZipReader, AcceptsBytesBeforeTheArchiveAndASignatureRecord)
{
    const std::string archive = make_archive([](ZipWriter& w) {
        must(w.add("a.txt", "alpha"));
        must(w.add("b.txt", "beta", with_method(ZipMethod::bzip2)));
    });
    // A stub in front, as a self-extracting archive has; offsets stay relative to the archive.
    EXPECT_EQ(first_failure("MZ-stub-bytes" + archive), "");

    ZipFinishOptions zip64;
    zip64.force_zip64_end = true;
    const std::string archive64 = make_archive([](ZipWriter& w) { must(w.add("a.txt", "alpha")); }, zip64);
    // ZIP64 adds one more offset to correct, the one in the locator that leads to the ZIP64 end
    // record. With 1000 bytes put in front afterwards, it is 1000 too small as well.
    EXPECT_EQ(first_failure(std::string(1000, 'x') + archive64), "");

    // A digital signature record belongs to the central directory, at its end.
    std::string signed_archive = archive;
    // The inserted record has 9 bytes: a 4-byte signature, a 2-byte length of 3, and "sig". The
    // explicit length keeps the zero byte in the string. The end record moves to `end + 9`, and
    // its directory size, at offset 12, must grow to include the new record. The directory's start
    // is unchanged, so it can be looked up in the unsigned archive.
    const std::size_t end = end_record_position(signed_archive);
    signed_archive.insert(end, std::string("PK\x05\x05\x03\x00sig", 9));
    patch32(signed_archive, end + 9 + 12,
        static_cast<std::uint32_t>(end + 9 - find_signature(archive, central_signature)));
    EXPECT_EQ(first_failure(signed_archive), "");
}

// Each case builds a damaged archive; the first failure must be exactly the given text.
struct DamageCase {
    const char* label;
    // Runs inside the test loop, under the case's trace label, so a failure while building is tied
    // to its case.
    std::function<std::string()> build;
    std::string expected;
};

std::string two_entries(const ZipFinishOptions& finish = {})
{
    return make_archive(
        [](ZipWriter& w) {
            must(w.add("first.txt", "first file"));
            must(w.add("second.txt", "second file"));
        },
        finish);
}

// Sets the two disk numbers separately, so a case can have just the directory on another disk.
// With `zip64` the same numbers are tried in an archive that also has the ZIP64 end records.
ZipFinishOptions on_disks(bool zip64, std::uint16_t disk, std::uint16_t directory_disk)
{
    ZipFinishOptions finish;
    finish.force_zip64_end = zip64;
    finish.disk_number = disk;
    finish.directory_disk = directory_disk;
    return finish;
}

std::string forced_zip64_end()
{
    ZipFinishOptions finish;
    finish.force_zip64_end = true;
    return two_entries(finish);
}

std::string one_entry(const ZipEntryOptions& options, std::string_view content = "content of the entry")
{
    return make_archive([&](ZipWriter& w) { must(w.add("entry.bin", content, options)); });
}

// Passes `raw` as the entry's data next to the content it is supposed to hold, so a cut stream can
// be paired with the full text it came from.
std::string raw_entry(ZipMethod method, std::string raw, std::string_view content = "content of the entry")
{
    ZipEntryOptions options = with_method(method);
    options.raw_data = std::move(raw);
    return one_entry(options, content);
}

// Throws on failure, since the callers are lambdas that must return a string. GoogleTest reports
// the exception as a failed test.
std::string compressed(ZipMethod method, std::string_view content)
{
    auto bytes = zip_compress(method, content);
    if (!bytes) {
        throw std::runtime_error(bytes.error());
    }
    return *bytes;
}

// `edit` changes the central records alone; the local headers keep what was written with the
// entries. An edited name, method or checksum thus ends in the mismatch error. To get a changed
// size or checksum past that comparison, pass `data_descriptor`: the local header then leaves
// those values to the descriptor, and the fault is found in the data itself.
std::string edited(
    const std::function<void(std::vector<ZipCentralRecord>&)>& edit, ZipEntryOptions options = {})
{
    ZipFinishOptions finish;
    finish.edit_directory = edit;
    return make_archive(
        [&](ZipWriter& w) {
            must(w.add("first.txt", "first file", options));
            must(w.add("second.txt", "second file", options));
        },
        finish);
}

TEST(ZipReader, RefusesDamagedArchivesWithTheirTexts)
{
    // Declared before the table because several builders capture it by reference and run later, in
    // the loop.
    const std::string big_text = text_bytes(100'000, 5);
    const DamageCase cases[] = {
        {"empty file", [] { return std::string(); }, invalid("Invalid zip header")},
        {"21 bytes", [] { return std::string(21, 'P'); }, invalid("Invalid zip header")},
        {"cut before the end record",
            [] {
                auto b = two_entries();
                // Leaves 17 of the end record's 22 bytes. Its signature is still there, so finding
                // the signature must not be enough.
                b.resize(b.size() - 5);
                return b;
            },
            invalid("Could not find central directory end")},
        {"cut in the middle",
            [] {
                auto b = two_entries();
                b.resize(b.size() / 2);
                return b;
            },
            invalid("Could not find central directory end")},
        {"22 bytes of noise", [] { return std::string(22, 'z'); },
            invalid("Could not find central directory end")},
        {"multi-disk end record", [] { return two_entries(on_disks(false, 1, 1)); },
            unsupported("Support for multi-disk files is not implemented")},
        {"directory on another disk", [] { return two_entries(on_disks(false, 0, 1)); },
            unsupported("Support for multi-disk files is not implemented")},
        {"multi-disk ZIP64 set", [] { return two_entries(on_disks(true, 2, 2)); },
            unsupported("Support for multi-disk files is not implemented")},
        {"entry on another disk", [] { return edited([](auto& r) { r[1].disk_start = 1; }); },
            unsupported("Support for multi-disk files is not implemented")},
        {"directory larger than the file",
            [] {
                auto b = two_entries();
                // Offset 12 of the end record is the directory size. The value is far beyond this
                // small file but is not 0xFFFFFFFF, which would point to ZIP64 fields instead.
                patch32(b, end_record_position(b) + 12, 0x7FFFFFFF);
                return b;
            },
            invalid("Invalid central directory size or offset")},
        {"damaged central header",
            [] {
                auto b = two_entries();
                b[find_signature(b, central_signature) + 1] = 'X';
                return b;
            },
            invalid("Invalid Central Directory header")},
        {"entry count beyond any directory",
            [] {
                auto b = two_entries();
                // Offsets 8 and 10 hold the entry count for this disk and in total, and both are
                // changed alike. At 46 bytes or more per record, 60,000 entries need at least
                // 2,760,000 bytes. The count also stays below 0xFFFF, the ZIP64 marker.
                patch16(b, end_record_position(b) + 8, 60000);
                patch16(b, end_record_position(b) + 10, 60000);
                return b;
            },
            invalid("Archive header is too large")},
        {"records after the counted ones",
            [] {
                auto b = two_entries();
                // With a count of 1, the reader is done after the first record. What follows
                // inside the directory could just be a signature record, but it is the second
                // entry's header, hence this error text.
                patch16(b, end_record_position(b) + 8, 1);
                patch16(b, end_record_position(b) + 10, 1);
                return b;
            },
            invalid("Invalid digital signature header")},
        {"ZIP64 end record missing",
            [] {
                auto b = forced_zip64_end();
                // Breaks the record the locator leads to, while the locator stays intact. The next
                // case does the reverse, and the two must give different texts.
                b[find_signature(b, zip64_end_signature) + 2] = 'X';
                return b;
            },
            invalid("Could not find ZIP64 central directory end")},
        {"ZIP64 locator missing",
            [] {
                auto b = forced_zip64_end();
                b[find_signature(b, zip64_locator_signature) + 2] = 'X';
                return b;
            },
            invalid("Invalid zip64 locator digital signature header")},
        {"no room for a ZIP64 end record",
            [] {
                // Builds a 20-byte locator and a 22-byte end record, 42 bytes in all. The FF
                // fields call for ZIP64, but a ZIP64 end record takes at least 56 bytes and cannot
                // fit. The comment length, at 20 + 20, goes back to 0, or the record would
                // announce a 65,535-byte comment.
                std::string b("PK\x06\x07", 4);
                b.append(16, '\0');
                b += std::string("PK\x05\x06", 4) + std::string(18, '\xFF');
                patch16(b, 20 + 20, 0); // comment length
                return b;
            },
            invalid("File cannot contain ZIP64 central directory end")},
        {"ZIP64 directory beyond the file",
            [] {
                auto b = forced_zip64_end();
                // Offset 48 of the ZIP64 end record is the directory's position, set here to 1
                // TiB. The next case changes offset 40, the directory's size, to 1 MiB, which is
                // more than all the bytes before the record.
                patch64(b, find_signature(b, zip64_end_signature) + 48, 1ull << 40);
                return b;
            },
            invalid("Could not seek to start of central directory")},
        {"ZIP64 directory size beyond its end record",
            [] {
                auto b = forced_zip64_end();
                patch64(b, find_signature(b, zip64_end_signature) + 40, 1ull << 20);
                return b;
            },
            invalid("Invalid central directory size or offset")},
        {"saturated size without ZIP64 field",
            [] {
                auto b = two_entries();
                // Offset 20 of a central header is the compressed size. 0xFFFFFFFF says that the
                // real size is in a ZIP64 extra field, and this entry has none.
                patch32(b, find_signature(b, central_signature) + 20, 0xFFFFFFFF);
                return b;
            },
            invalid("Invalid ZIP64 extra field")},
        {"AES method without its field",
            [] {
                ZipEntryOptions o;
                o.recorded_method = 99;
                return one_entry(o);
            },
            invalid("AES encryption without AES extra data field")},
        {"two records for one local header",
            [] {
                return edited([](auto& r) {
                    // The copy keeps the first record's offset and gets a new name, so the shared
                    // local header is the fault and not a repeated name.
                    r.push_back(r[0]);
                    r.back().name = "copy.txt";
                });
            },
            invalid("Entries overlap each other")},
        {"compressed data spanning the next entry",
            [] { return edited([](auto& r) { r[0].compressed_size += 40; }); },
            invalid("Entries overlap each other")},
        {"data running into the directory", [] { return edited([](auto& r) { r[1].compressed_size += 5; }); },
            invalid("An entry overlaps the central directory")},
        {"local header inside the directory",
            [] {
                auto b = two_entries();
                // Offset 42 of a central header is the local header's position. It is pointed at
                // the very header that holds it.
                patch32(b, find_signature(b, central_signature) + 42,
                    static_cast<std::uint32_t>(find_signature(b, central_signature)));
                return b;
            },
            invalid("An entry overlaps the central directory")},
        {"encrypted entry",
            [] {
                ZipEntryOptions o;
                o.encrypted_flag = true;
                return one_entry(o);
            },
            unsupported("Password required to decrypt file")},
        {"AES-encrypted entry",
            [] {
                ZipEntryOptions o;
                o.recorded_method = 99;
                o.encrypted_flag = true;
                // An 11-byte extra field: identifier 0x9901, a length of 7, then 7 bytes of data.
                // The literal is split because "\x00AE" would be read as one long hex escape, and
                // the length is given because of the zero bytes.
                o.extra = std::string("\x01\x99\x07\x00\x02\x00"
                                      "AE\x03\x08\x00",
                    11);
                return one_entry(o);
            },
            unsupported("Password required to decrypt file")},
        {"LZMA entry",
            [] {
                ZipEntryOptions o;
                o.recorded_method = 14;
                return one_entry(o);
            },
            unsupported("Compression method not supported")},
        {"Deflate64 entry",
            [] {
                ZipEntryOptions o;
                o.recorded_method = 9;
                return one_entry(o);
            },
            unsupported("Compression method not supported")},
        {"PPMd entry",
            [] {
                ZipEntryOptions o;
                o.recorded_method = 98;
                return one_entry(o);
            },
            unsupported("Compression method not supported")},
        {"damaged local header",
            [] {
                auto b = two_entries();
                b[find_signature(b, local_signature, 1) + 3] = 'X';
                return b;
            },
            invalid("Invalid local file header")},
        {"local name differs", [] { return edited([](auto& r) { r[1].name = "secund.txt"; }); },
            invalid("Local file header does not match the central directory")},
        {"local method differs", [] { return edited([](auto& r) { r[1].method = 0; }); },
            invalid("Local file header does not match the central directory")},
        {"local checksum differs", [] { return edited([](auto& r) { r[0].crc32 ^= 1; }); },
            invalid("Local file header does not match the central directory")},
        {"stored sizes differ",
            [] {
                // Stored data has equal sizes by definition. The descriptor keeps the local header
                // from contradicting the edited size first, which would give the mismatch text.
                ZipEntryOptions o = with_method(ZipMethod::stored);
                o.data_descriptor = true;
                return edited([](auto& r) { r[0].uncompressed_size -= 1; }, o);
            },
            invalid("Stored entry has different compressed and uncompressed sizes")},
        {"wrong checksum",
            [] {
                ZipEntryOptions o;
                // Given to the writer as an option, because editing the directory alone would end
                // in the mismatch text of the "local checksum differs" case.
                o.recorded_crc = 0x12345678;
                return one_entry(o);
            },
            "Invalid checksum"},
        {"wrong checksum behind a data descriptor",
            [] {
                ZipEntryOptions o;
                o.data_descriptor = true;
                return edited([](auto& r) { r[1].crc32 ^= 0x100; }, o);
            },
            "Invalid checksum"},
        {"corrupt deflate data", [] { return raw_entry(ZipMethod::deflate, "\x07garbage"); },
            "corrupt deflate stream"},
        {"truncated deflate data",
            [&] {
                // A deflate stream that ends early gives the same text as a corrupt one, while
                // bzip2 and zstd have a separate text for missing data.
                auto c = compressed(ZipMethod::deflate, big_text);
                c.resize(c.size() / 2);
                return raw_entry(ZipMethod::deflate, c, big_text);
            },
            "corrupt deflate stream"},
        {"corrupt bzip2 data", [] { return raw_entry(ZipMethod::bzip2, "BZh9 this is not a block"); },
            "bzip2: invalid data"},
        {"bzip2 data without its magic", [] { return raw_entry(ZipMethod::bzip2, "not bzip2 at all"); },
            "bzip2: invalid data"},
        {"truncated bzip2 data",
            [&] {
                auto c = compressed(ZipMethod::bzip2, big_text);
                c.resize(c.size() / 2);
                return raw_entry(ZipMethod::bzip2, c, big_text);
            },
            "bzip2: unexpected end of data"},
        {"corrupt zstd data", [] { return raw_entry(ZipMethod::zstd, "this is no zstd frame"); },
            "zstd: Unknown frame descriptor"},
        {"truncated zstd data",
            [&] {
                auto c = compressed(ZipMethod::zstd, big_text);
                c.resize(c.size() / 2);
                return raw_entry(ZipMethod::zstd, c, big_text);
            },
            "zstd: unexpected end of data"},
        {"more data than declared",
            [] {
                ZipEntryOptions o;
                o.data_descriptor = true;
                // "second file" has 11 bytes, so the directory now declares 8 and the decoder
                // still has data after them. The next case declares 14, and the data ends 3 bytes
                // early.
                return edited([](auto& r) { r[1].uncompressed_size -= 3; }, o);
            },
            invalid("Entry data is longer than its declared size")},
        {"less data than declared",
            [] {
                ZipEntryOptions o;
                o.data_descriptor = true;
                return edited([](auto& r) { r[1].uncompressed_size += 3; }, o);
            },
            invalid("Entry data is shorter than its declared size")},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The built string is a temporary that lives until the end of this statement, which covers
        // the archive reading from it. EXPECT lets the remaining cases run after a mismatch.
        EXPECT_EQ(first_failure(c.build()), c.expected);
    }
}

TEST(ZipReader, NeverYieldsMoreThanTheDeclaredSize)
{
    // 64 MiB of zeros deflate to about 64 KiB; the directory claims 1000 bytes.
    constexpr std::uint64_t real_size = 64ull << 20;
    ZipEntryOptions options;
    options.data_descriptor = true;
    ZipFinishOptions finish;
    finish.edit_directory = [](std::vector<ZipCentralRecord>& r) { r[0].uncompressed_size = 1000; };
    ZipWriter writer;
    // A callback fills the content, so the test needs no 64 MiB string of its own. The descriptor
    // set above lets the edited size of 1000 get as far as the read.
    must(writer.add_generated(
        "bomb.bin", real_size, [](std::span<char> out) { std::fill(out.begin(), out.end(), '\0'); },
        options));
    must(writer.finish(finish));
    auto archive = open_bytes(writer.bytes());
    ASSERT_TRUE(archive) << archive.error();
    std::string delivered;
    auto read = read_entry(*archive, 0, &delivered);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), invalid("Entry data is longer than its declared size"));
    // Exactly the declared 1000 bytes come out before the error, not one more and not fewer.
    EXPECT_EQ(delivered, std::string(1000, '\0'));
}

TEST(ZipReader, HandsOutEveryByteBeforeReportingAChecksum)
{
    const std::string content = text_bytes(50'000, 6);
    ZipEntryOptions options = with_method(ZipMethod::bzip2);
    // The false checksum can be noticed only once the last byte is decoded. The content takes at
    // least 7 reads of 8192 bytes, and all of it must have been handed out by then, so a caller
    // has to treat what it received as unverified until the read that returns zero.
    options.recorded_crc = 1;
    const std::string bytes = one_entry(options, content);
    auto archive = open_bytes(bytes);
    ASSERT_TRUE(archive) << archive.error();
    std::string delivered;
    auto read = read_entry(*archive, 0, &delivered);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Invalid checksum");
    EXPECT_TRUE(delivered == content);
}

} // namespace
} // namespace slv
