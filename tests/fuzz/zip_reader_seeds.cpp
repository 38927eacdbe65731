// Writes the seed corpus of the ZIP reader's fuzz target: small archives made with the project's
// writer, covering every method, ZIP64 records, both name encodings and the damaged forms the
// reader refuses. Usage: zip_reader_seeds <output folder>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "install/zip_writer.h"

namespace {

using slv::ZipEntryOptions;
using slv::ZipFinishOptions;
using slv::ZipMethod;
using slv::ZipWriter;

// Sticky: once a step fails it stays set, the remaining seeds are still written, and main turns it
// into exit status 1.
bool failed = false;

void check(const slv::Result<void>& result)
{
    if (!result) {
        std::fprintf(stderr, "zip_reader_seeds: %s\n", result.error().c_str());
        failed = true;
    }
}

ZipEntryOptions method(ZipMethod m)
{
    ZipEntryOptions options;
    options.method = m;
    return options;
}

// Builds one archive in a writer of its own: `add` puts the entries in, finish closes the archive
// with the options in `finish`, and only then are the bytes written to `name`.zip, replacing an
// older file.
void seed(const std::filesystem::path& folder, const std::string& name,
    const std::function<void(ZipWriter&)>& add, const ZipFinishOptions& finish = {})
{
    ZipWriter writer;
    add(writer);
    check(writer.finish(finish));
    std::ofstream out(folder / (name + ".zip"), std::ios::binary | std::ios::trunc);
    out.write(writer.bytes().data(), static_cast<std::streamsize>(writer.bytes().size()));
    // An open that failed has already set the stream's error state, so it shows here as well as a
    // failed write.
    if (!out) {
        std::fprintf(stderr, "zip_reader_seeds: cannot write %s\n", name.c_str());
        failed = true;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zip_reader_seeds <output folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    // The error code keeps this from throwing. It is not looked at here: a folder that could not
    // be made shows up as seeds that cannot be written.
    std::filesystem::create_directories(folder, ec);

    const std::string text = "vehicle handling weapon ped grove street 1.000 0.25\n";
    // Forty copies of a 52-byte line make 2080 bytes, repetitive enough for the compressing
    // methods to shorten.
    std::string repeated;
    for (int i = 0; i < 40; ++i) {
        repeated += text;
    }

    const std::pair<const char*, ZipMethod> methods[] = {{"stored", ZipMethod::stored},
        {"deflate", ZipMethod::deflate}, {"bzip2", ZipMethod::bzip2}, {"zstd", ZipMethod::zstd}};
    for (const auto& named : methods) {
        const std::string label = named.first;
        const ZipMethod m = named.second;
        seed(folder, label, [&](ZipWriter& w) {
            check(w.add_directory("data/"));
            check(w.add("data/handling.cfg", repeated, method(m)));
            check(w.add("empty.txt", "", method(m)));
        });
        // An entry of 2080 bytes fits the ordinary 32-bit fields, so the ZIP64 records have to be
        // forced.
        ZipEntryOptions zip64 = method(m);
        zip64.force_zip64 = true;
        zip64.data_descriptor = true;
        ZipFinishOptions end64;
        end64.force_zip64_end = true;
        seed(
            folder, label + "-zip64", [&](ZipWriter& w) { check(w.add("a.txt", repeated, zip64)); }, end64);
    }

    ZipEntryOptions cp437;
    cp437.name_encoding = slv::ZipNameEncoding::cp437;
    seed(folder, "names", [&](ZipWriter& w) {
        // These bytes are not valid UTF-8, so the name only reads properly under the encoding set
        // in the options. The next entry holds the byte FF, which UTF-8 never uses.
        check(w.add("\x80\x81\xE1.txt", "cp437", cp437));
        check(w.add("Gr\xC3\xBCn/bad\xFF.txt", "utf8"));
        // From here on the names climb out of the folder, start at a drive or a network share,
        // hold a zero byte or end in a backslash; the fuzz target checks the relative path made
        // from each.
        check(w.add("../../evil.dll", "x"));
        check(w.add("C:\\Windows\\x.dll", "x"));
        check(w.add("\\\\server\\share\\x", "x"));
        // The length is given because a plain literal would end at the zero byte: 3 + 1 + 4 = 8
        // characters instead of 3.
        check(w.add(std::string("nul\0name", 8), "x"));
        check(w.add("dir\\", ""));
    });

    ZipEntryOptions encrypted;
    encrypted.encrypted_flag = true;
    ZipEntryOptions lzma;
    lzma.recorded_method = 14;
    ZipEntryOptions wrong_crc;
    wrong_crc.recorded_crc = 1;
    seed(folder, "refused-entries", [&](ZipWriter& w) {
        // A sound entry comes first. The fuzz target moves on when an entry does not open, so one
        // archive can carry several refused entries.
        check(w.add("one.txt", "1"));
        check(w.add("locked.txt", "2", encrypted));
        check(w.add("lzma.txt", "3", lzma));
        check(w.add("crc.txt", repeated, wrong_crc));
    });

    ZipFinishOptions disks;
    disks.disk_number = 1;
    disks.directory_disk = 1;
    seed(
        folder, "multi-disk", [&](ZipWriter& w) { check(w.add("a.txt", "a")); }, disks);

    ZipFinishOptions overlap;
    // The copied record keeps everything but its name, so two directory entries lead to the same
    // stored data.
    overlap.edit_directory = [](std::vector<slv::ZipCentralRecord>& records) {
        records.push_back(records[0]);
        records.back().name = "again.txt";
    };
    seed(
        folder, "overlap", [&](ZipWriter& w) { check(w.add("a.txt", repeated)); }, overlap);

    ZipFinishOptions commented;
    commented.comment = "package comment";
    seed(
        folder, "prefix-and-comment",
        [&](ZipWriter& w) {
            // Seven bytes ahead of the first entry mean the archive does not begin at offset 0,
            // and the comment means its end record is not the last thing in the file.
            check(w.add_bytes("MZ stub"));
            check(w.add("a.txt", "a", method(ZipMethod::bzip2)));
        },
        commented);

    return failed ? 1 : 0;
}
