// Reading of ZIP archives (the game package): the central directory, entry names, and each
// entry's bytes as a checked stream. Entries are read in central-directory order; nothing is
// ever held in memory whole. One thread per archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace slv {

namespace fs = std::filesystem;

// The failure texts of the reader. Structure damage is zip_invalid_prefix + a detail,
// something the reader will not do is zip_unsupported_prefix + a detail.
inline constexpr std::string_view zip_invalid_prefix = "invalid Zip archive: ";
inline constexpr std::string_view zip_unsupported_prefix = "unsupported Zip archive: ";
inline constexpr std::string_view zip_too_short_detail = "Invalid zip header";
inline constexpr std::string_view zip_no_end_detail = "Could not find central directory end";
inline constexpr std::string_view zip_bad_directory_bounds_detail
    = "Invalid central directory size or offset";
inline constexpr std::string_view zip_bad_directory_start_detail
    = "Could not seek to start of central directory";
inline constexpr std::string_view zip_bad_central_header_detail = "Invalid Central Directory header";
inline constexpr std::string_view zip_bad_signature_record_detail = "Invalid digital signature header";
inline constexpr std::string_view zip_bad_local_header_detail = "Invalid local file header";
inline constexpr std::string_view zip_local_header_mismatch_detail
    = "Local file header does not match the central directory";
inline constexpr std::string_view zip_no_zip64_end_detail = "Could not find ZIP64 central directory end";
inline constexpr std::string_view zip_bad_zip64_locator_detail
    = "Invalid zip64 locator digital signature header";
inline constexpr std::string_view zip_no_room_for_zip64_end_detail
    = "File cannot contain ZIP64 central directory end";
inline constexpr std::string_view zip_bad_zip64_extra_detail = "Invalid ZIP64 extra field";
inline constexpr std::string_view zip_header_too_large_detail = "Archive header is too large";
inline constexpr std::string_view zip_aes_without_extra_detail
    = "AES encryption without AES extra data field";
inline constexpr std::string_view zip_overlapping_entries_detail = "Entries overlap each other";
inline constexpr std::string_view zip_overlaps_directory_detail = "An entry overlaps the central directory";
inline constexpr std::string_view zip_stored_size_detail
    = "Stored entry has different compressed and uncompressed sizes";
inline constexpr std::string_view zip_entry_too_long_detail = "Entry data is longer than its declared size";
inline constexpr std::string_view zip_entry_too_short_detail = "Entry data is shorter than its declared size";
inline constexpr std::string_view zip_truncated_detail = "Unexpected end of file";
inline constexpr std::string_view zip_password_detail = "Password required to decrypt file";
inline constexpr std::string_view zip_method_detail = "Compression method not supported";
inline constexpr std::string_view zip_multi_disk_detail = "Support for multi-disk files is not implemented";
inline constexpr std::string_view zip_checksum_message = "Invalid checksum";
inline constexpr std::string_view deflate_corrupt_message = "corrupt deflate stream";
inline constexpr std::string_view bzip2_corrupt_message = "bzip2: invalid data";
inline constexpr std::string_view bzip2_truncated_message = "bzip2: unexpected end of data";
inline constexpr std::string_view zstd_corrupt_prefix = "zstd: ";
inline constexpr std::string_view zstd_truncated_message = "zstd: unexpected end of data";
inline constexpr std::string_view decoder_out_of_memory_message
    = "Not enough memory to decompress the package";

// The bytes an archive is read from: a file, or memory (tests and the fuzz target).
// Reads are positioned, so an entry stream and the archive never disturb each other.
class ZipSource {
public:
    virtual ~ZipSource() = default;
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // Fills `out` from `offset`; fewer bytes only at the end of the source. A failure is the
    // system's error text.
    [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) = 0;
};

// Opens a file for positioned reads; a failure is the system's error text.
[[nodiscard]] Result<std::unique_ptr<ZipSource>> open_file_source(const fs::path& path);
// A source over bytes that the caller keeps alive.
[[nodiscard]] std::unique_ptr<ZipSource> memory_source(std::string_view bytes);

// One entry as the central directory describes it.
struct ZipEntry {
    std::string name; // decoded: UTF-8 when flag bit 11 is set (malformed -> U+FFFD), else code page 437
    std::string raw_name; // the stored bytes
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0; // position in the source
    bool aes_encrypted = false;

    // A name ending in "/"; a trailing backslash does not count.
    [[nodiscard]] bool is_directory() const;
    [[nodiscard]] bool is_encrypted() const;
};

class ZipDecoder; // one decompressor, chosen by the entry's method

// The uncompressed bytes of one entry. It never yields more than the declared uncompressed size,
// and checks the size and the CRC-32 when the data ends: the read that would report the end
// reports the failure instead, so every byte before it has been handed out. Keep the archive
// alive while the stream is used.
class ZipEntryStream {
public:
    ZipEntryStream(ZipSource& source, const ZipEntry& entry, std::uint64_t data_offset,
        std::unique_ptr<ZipDecoder> decoder);
    ZipEntryStream(ZipEntryStream&& other) noexcept;
    ZipEntryStream& operator=(ZipEntryStream&& other) noexcept;
    ~ZipEntryStream();

    // How many bytes were placed in `out`, 0 at the end, or a failure.
    [[nodiscard]] Result<std::size_t> read(std::span<char> out);

private:
    [[nodiscard]] Result<void> fill_input();
    [[nodiscard]] Result<std::size_t> decode_into(std::span<char> out);
    [[nodiscard]] Result<std::size_t> finish();

    ZipSource* m_source;
    std::uint64_t m_next_offset;
    std::uint64_t m_compressed_left;
    std::uint64_t m_uncompressed_left;
    std::uint64_t m_produced = 0;
    std::uint64_t m_declared_size;
    std::uint32_t m_expected_crc;
    std::uint32_t m_crc = 0;
    std::unique_ptr<ZipDecoder> m_decoder; // empty for stored entries
    std::vector<char> m_input;
    std::size_t m_input_begin = 0;
    std::size_t m_input_end = 0;
    bool m_done = false;
};

// An opened archive: its central directory read and checked. Opening refuses, before anything
// is extracted, archives whose entries overlap each other or the central directory (the trick
// of "overlapping" zip bombs, which reuse one piece of compressed data many times).
class ZipArchive {
public:
    [[nodiscard]] static Result<ZipArchive> open(std::unique_ptr<ZipSource> source);
    // Opens a file; a file that cannot be opened gives the system's error text.
    [[nodiscard]] static Result<ZipArchive> open(const fs::path& path);

    [[nodiscard]] std::size_t entry_count() const { return m_entries.size(); }
    [[nodiscard]] const ZipEntry& entry(std::size_t index) const { return m_entries[index]; }
    [[nodiscard]] const std::vector<ZipEntry>& entries() const { return m_entries; }
    // Where the central directory begins in the source: every entry's bytes lie before it.
    [[nodiscard]] std::uint64_t directory_start() const { return m_directory_start; }

    // Checks that the entry can be read (not encrypted, its local header agrees with the
    // central directory, a known method) and starts its stream.
    [[nodiscard]] Result<ZipEntryStream> open_entry(std::size_t index);

private:
    ZipArchive(std::unique_ptr<ZipSource> source, std::vector<ZipEntry> entries, std::uint64_t directory_start);

    std::unique_ptr<ZipSource> m_source;
    std::vector<ZipEntry> m_entries;
    std::uint64_t m_directory_start = 0;
};

// Finds the end records in the last bytes of the source and returns where the central directory
// begins, with the same checks as opening the archive. A package fetched in ranges learns from
// this which bytes it needs before the directory can be read.
[[nodiscard]] Result<std::uint64_t> locate_zip_directory(ZipSource& source);

// Decodes code page 437 bytes (the ZIP format's default name encoding) to UTF-8.
[[nodiscard]] std::string decode_cp437(std::string_view bytes);

} // namespace slv
