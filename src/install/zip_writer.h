// A small ZIP archive writer for making game packages: the local development stack's demo
// package, the tests' archives, the fuzz seeds and the benchmarks' packages. It also makes
// deliberately broken archives (wrong checksums, flags and methods the reader refuses, records
// that lie) so that every refusal of the reader can be shown. One thread per writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace slv {

enum class ZipMethod : std::uint16_t { stored = 0, deflate = 8, bzip2 = 12, zstd = 93 };

// How the name bytes are marked: UTF-8 sets flag bit 11; code page 437 is the format's default.
// The writer stores the bytes it is given either way.
enum class ZipNameEncoding { utf8, cp437 };

struct ZipEntryOptions {
    ZipMethod method = ZipMethod::deflate;
    ZipNameEncoding name_encoding = ZipNameEncoding::utf8;
    // ZIP64 extra fields with the 32-bit size and offset fields saturated, even for small data.
    bool force_zip64 = false;
    // Sizes and checksum after the data (flag bit 3) instead of in the local header.
    bool data_descriptor = false;
    // The compressor's level; 0 for the method's default.
    int level = 0;

    // Faults for tests.
    std::optional<std::uint32_t> recorded_crc; // in place of the real checksum
    std::optional<std::uint16_t>
        recorded_method; // in place of `method`'s id; the data stays as `method` made it
    bool encrypted_flag = false; // flag bit 0, the data left as it is
    std::optional<std::string> raw_data; // written as the entry's data in place of the compressed content
    std::string extra; // extra-field bytes added to both headers
};

// What the central directory will say about one entry; `finish` lets tests rewrite these.
struct ZipCentralRecord {
    std::string name;
    std::uint16_t version_needed = 20;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint16_t disk_start = 0;
    bool zip64 = false; // write a ZIP64 extra field and saturate the 32-bit fields
    std::string extra;
};

struct ZipFinishOptions {
    // ZIP64 end record and locator, with the classic end record's fields saturated.
    bool force_zip64_end = false;
    // Non-zero values make the archive claim to be part of a multi-disk set.
    std::uint16_t disk_number = 0;
    std::uint16_t directory_disk = 0;
    std::string comment;
    // Called with the central directory before it is written.
    std::function<void(std::vector<ZipCentralRecord>&)> edit_directory;
};

class ZipSink; // where the archive's bytes go: memory or a file

class ZipWriter {
public:
    // An archive built in memory; see bytes(). `start_position` is where its first byte will lie
    // in the file it is copied to: tests put an archive after a large sparse gap to reach ZIP64
    // offsets without writing gigabytes.
    explicit ZipWriter(std::uint64_t start_position = 0);
    // An archive written to a file as it is built.
    [[nodiscard]] static Result<ZipWriter> create_file(const std::filesystem::path& path);

    ZipWriter(ZipWriter&& other) noexcept;
    ZipWriter& operator=(ZipWriter&& other) noexcept;
    ~ZipWriter();

    [[nodiscard]] Result<void> add(
        std::string_view name, std::string_view content, const ZipEntryOptions& options = {});
    // An entry of `size` bytes produced piece by piece: `fill` must fill the whole span it is
    // given with the next bytes. Nothing is held in memory whole.
    [[nodiscard]] Result<void> add_generated(std::string_view name, std::uint64_t size,
        const std::function<void(std::span<char>)>& fill, const ZipEntryOptions& options = {});
    // A stored, empty entry; the name should end with "/".
    [[nodiscard]] Result<void> add_directory(std::string_view name);
    // Bytes placed as they are at the current position (tests: a prefix, garbage between entries).
    [[nodiscard]] Result<void> add_bytes(std::string_view bytes);

    // Writes the central directory and the end records; a file is closed.
    [[nodiscard]] Result<void> finish(const ZipFinishOptions& options = {});

    // The archive so far (from its start position), for a writer made in memory.
    [[nodiscard]] const std::string& bytes() const;
    [[nodiscard]] const std::vector<ZipCentralRecord>& records() const { return m_records; }

private:
    explicit ZipWriter(std::unique_ptr<ZipSink> sink);

    std::unique_ptr<ZipSink> m_sink;
    std::vector<ZipCentralRecord> m_records;
};

// The content compressed as `method` would store it in an entry (raw deflate, a bzip2 stream or
// a zstd frame), for tests that damage compressed data.
[[nodiscard]] Result<std::string> zip_compress(ZipMethod method, std::string_view content);

} // namespace slv
