// Our own ZIP reader, on zlib (raw inflate, CRC-32), libbz2 and libzstd. The ZIP libraries that
// Debian 12 ships do not read the game package the way the launcher must: libzip 1.7.3 cannot
// read zstd entries (method 93), and libarchive 3.6.2 walks entries in local-header order rather
// than central-directory order and does not decode code-page-437 names by default.
#include "install/zip_reader.h"

#define ZLIB_CONST
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "core/text.h"
#include "install/file_io.h"
#include "install/zip_format.h"
#include "platform/open_file.h"

namespace slv {

using namespace zip_format;

namespace {

// Compressed bytes are read in pieces of this size; the uncompressed side is the caller's buffer.
constexpr std::size_t input_buffer_size = std::size_t{64} * 1024;

tl::unexpected<std::string> invalid(std::string_view detail)
{
    return fail(std::string(zip_invalid_prefix) + std::string(detail));
}

tl::unexpected<std::string> unsupported(std::string_view detail)
{
    return fail(std::string(zip_unsupported_prefix) + std::string(detail));
}

[[nodiscard]] std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b)
{
    if (a > std::numeric_limits<std::uint64_t>::max() - b) {
        return std::nullopt;
    }
    return a + b;
}

class FileSource final : public ZipSource {
public:
    Result<void> open(const fs::path& path)
    {
        // The reader asks for large pieces itself, at offsets of its choosing: no buffer between.
        auto opened = platform::OpenFile::open(path, platform::OpenFile::Mode::read);
        if (!opened) {
            return fail(opened.error());
        }
        auto size = opened->size();
        if (!size) {
            return fail(size.error());
        }
        m_file = std::move(*opened);
        m_size = *size;
        return {};
    }

    std::uint64_t size() const override { return m_size; }

    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override
    {
        if (offset >= m_size || out.empty()) {
            return 0;
        }
        const std::size_t want
            = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_size - offset));
        // Fewer bytes than asked: the file became shorter while open.
        return m_file.read_at(offset, out.first(want));
    }

private:
    platform::OpenFile m_file;
    std::uint64_t m_size = 0;
};

class MemorySource final : public ZipSource {
public:
    explicit MemorySource(std::string_view bytes)
        : m_bytes(bytes)
    {
    }

    std::uint64_t size() const override { return m_bytes.size(); }

    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override
    {
        if (offset >= m_bytes.size()) {
            return 0;
        }
        const auto start = static_cast<std::size_t>(offset);
        const std::size_t n = std::min(out.size(), m_bytes.size() - start);
        std::memcpy(out.data(), m_bytes.data() + start, n);
        return n;
    }

private:
    std::string_view m_bytes;
};

// Reads exactly out.size() bytes; false when the source ends first.
Result<bool> read_exact(ZipSource& source, std::uint64_t offset, std::span<char> out)
{
    auto n = source.read_at(offset, out);
    if (!n) {
        return fail(n.error());
    }
    return *n == out.size();
}

// As read_exact(), with a short read reported as `detail`.
Result<void> read_exact_or(
    ZipSource& source, std::uint64_t offset, std::span<char> out, std::string_view detail)
{
    auto ok = read_exact(source, offset, out);
    if (!ok) {
        return fail(ok.error());
    }
    if (!*ok) {
        return invalid(detail);
    }
    return {};
}

// Sequential reads through the central directory, which is read in large pieces.
class DirectoryReader {
public:
    DirectoryReader(ZipSource& source, std::uint64_t start, std::uint64_t size)
        : m_source(source)
        , m_position(start)
        , m_left(size)
        , m_buffer(input_buffer_size)
    {
    }

    // Appends the next `n` bytes to `out`; false when the directory ends first.
    Result<bool> take(std::size_t n, std::string& out)
    {
        while (n > 0) {
            if (m_begin == m_end) {
                auto filled = refill();
                if (!filled) {
                    return fail(filled.error());
                }
                if (!*filled) {
                    return false;
                }
            }
            const std::size_t k = std::min(n, m_end - m_begin);
            out.append(m_buffer.data() + m_begin, k);
            m_begin += k;
            n -= k;
        }
        return true;
    }

    // As take(), with a short directory reported as `detail`.
    Result<void> take_or(std::size_t n, std::string& out, std::string_view detail)
    {
        auto ok = take(n, out);
        if (!ok) {
            return fail(ok.error());
        }
        if (!*ok) {
            return invalid(detail);
        }
        return {};
    }

    [[nodiscard]] bool at_end() const { return m_begin == m_end && m_left == 0; }

private:
    Result<bool> refill()
    {
        if (m_left == 0) {
            return false;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_buffer.size(), m_left));
        auto got = m_source.read_at(m_position, std::span(m_buffer.data(), want));
        if (!got) {
            return fail(got.error());
        }
        if (*got == 0) {
            return false;
        }
        m_position += *got;
        m_left -= *got;
        m_begin = 0;
        m_end = *got;
        return true;
    }

    ZipSource& m_source;
    std::uint64_t m_position;
    std::uint64_t m_left;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

// Finds an extra field by id; std::nullopt when absent. A malformed tail ends the search.
std::optional<std::string_view> find_extra(std::string_view extra, std::uint16_t id)
{
    while (extra.size() >= 4) {
        const std::uint16_t field_id = get16(extra.data());
        const std::uint16_t field_size = get16(extra.data() + 2);
        if (field_size > extra.size() - 4) {
            break;
        }
        if (field_id == id) {
            return extra.substr(4, field_size);
        }
        extra.remove_prefix(4 + std::size_t{field_size});
    }
    return std::nullopt;
}

// Replaces the saturated fields of a central-directory record with the values of its ZIP64 extra
// field, which carries exactly those, in this order.
Result<void> apply_zip64_extra(std::string_view extra, ZipEntry& entry, bool usize, bool csize, bool offset,
    bool disk, std::uint32_t& disk_start)
{
    if (!usize && !csize && !offset && !disk) {
        return {};
    }
    auto field = find_extra(extra, extra_zip64);
    if (!field) {
        return invalid(zip_bad_zip64_extra_detail);
    }
    auto take64 = [&field](std::uint64_t& value) {
        if (field->size() < 8) {
            return false;
        }
        value = get64(field->data());
        field->remove_prefix(8);
        return true;
    };
    if ((usize && !take64(entry.uncompressed_size)) || (csize && !take64(entry.compressed_size))
        || (offset && !take64(entry.local_header_offset))) {
        return invalid(zip_bad_zip64_extra_detail);
    }
    if (disk) {
        if (field->size() < 4) {
            return invalid(zip_bad_zip64_extra_detail);
        }
        disk_start = get32(field->data());
    }
    return {};
}

struct DirectoryLocation {
    std::uint64_t start = 0; // position of the first central-directory record in the source
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
    std::uint64_t archive_offset = 0; // bytes before the archive proper (a self-extractor's stub)
};

// Finds the end record and, through it, the central directory.
Result<DirectoryLocation> locate_directory(ZipSource& source)
{
    const std::uint64_t file_size = source.size();
    if (file_size < end_size) {
        return invalid(zip_too_short_detail);
    }
    const auto tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, end_search_window));
    const std::uint64_t tail_start = file_size - tail_size;
    std::string tail(tail_size, '\0');
    if (auto ok = read_exact_or(source, tail_start, tail, zip_truncated_detail); !ok) {
        return fail(ok.error());
    }

    // The last signature whose record and comment fit in the file wins.
    std::optional<std::size_t> found;
    for (std::size_t p = tail_size - end_size + 1; p-- > 0;) {
        if (get32(tail.data() + p) == end_signature
            && p + end_size + get16(tail.data() + p + 20) <= tail_size) {
            found = p;
            break;
        }
    }
    if (!found) {
        return invalid(zip_no_end_detail);
    }
    const char* end = tail.data() + *found;
    const std::uint64_t end_position = tail_start + *found;
    const std::uint16_t disk_number = get16(end + 4);
    const std::uint16_t directory_disk = get16(end + 6);
    const std::uint16_t entries_on_disk = get16(end + 8);
    const std::uint16_t entries_total = get16(end + 10);
    const std::uint32_t directory_size = get32(end + 12);
    const std::uint32_t directory_offset = get32(end + 16);

    std::array<char, zip64_locator_size> locator{};
    bool has_locator = false;
    if (end_position >= zip64_locator_size) {
        auto ok = read_exact(source, end_position - zip64_locator_size, locator);
        if (!ok) {
            return fail(ok.error());
        }
        has_locator = *ok && get32(locator.data()) == zip64_locator_signature;
    }

    DirectoryLocation location;
    std::uint64_t directory_limit = end_position; // the directory must end before this

    if (!has_locator) {
        if (entries_total == saturated16 || entries_on_disk == saturated16 || directory_size == saturated32
            || directory_offset == saturated32) {
            return invalid(zip_bad_zip64_locator_detail);
        }
        if (disk_number != 0 || directory_disk != 0 || entries_on_disk != entries_total) {
            return unsupported(zip_multi_disk_detail);
        }
        if (std::uint64_t{directory_offset} + directory_size > end_position) {
            return invalid(zip_bad_directory_bounds_detail);
        }
        location.archive_offset = end_position - (std::uint64_t{directory_offset} + directory_size);
        location.start = std::uint64_t{directory_offset} + location.archive_offset;
        location.size = directory_size;
        location.entries = entries_total;
    } else {
        const std::uint32_t zip64_end_disk = get32(locator.data() + 4);
        const std::uint64_t zip64_end_offset = get64(locator.data() + 8);
        const std::uint32_t total_disks = get32(locator.data() + 16);
        if (zip64_end_disk != 0 || total_disks > 1) {
            return unsupported(zip_multi_disk_detail);
        }
        const std::uint64_t locator_position = end_position - zip64_locator_size;
        if (locator_position < zip64_end_size) {
            return invalid(zip_no_room_for_zip64_end_detail);
        }
        // Where the locator says, or right before the locator when bytes were put in front of
        // the archive.
        std::array<char, zip64_end_size> record{};
        std::optional<std::uint64_t> record_position;
        for (const std::uint64_t candidate : {zip64_end_offset, locator_position - zip64_end_size}) {
            if (candidate < zip64_end_offset || candidate > locator_position - zip64_end_size) {
                continue;
            }
            auto ok = read_exact(source, candidate, record);
            if (!ok) {
                return fail(ok.error());
            }
            if (*ok && get32(record.data()) == zip64_end_signature) {
                record_position = candidate;
                break;
            }
        }
        if (!record_position) {
            return invalid(zip_no_zip64_end_detail);
        }
        const std::uint32_t disk64 = get32(record.data() + 16);
        const std::uint32_t directory_disk64 = get32(record.data() + 20);
        const std::uint64_t entries_on_disk64 = get64(record.data() + 24);
        const std::uint64_t entries_total64 = get64(record.data() + 32);
        if (disk64 != 0 || directory_disk64 != 0 || entries_on_disk64 != entries_total64) {
            return unsupported(zip_multi_disk_detail);
        }
        location.archive_offset = *record_position - zip64_end_offset;
        location.size = get64(record.data() + 40);
        auto start = checked_add(get64(record.data() + 48), location.archive_offset);
        if (!start) {
            return invalid(zip_bad_directory_bounds_detail);
        }
        location.start = *start;
        location.entries = entries_total64;
        directory_limit = *record_position;
    }

    if (location.start > file_size) {
        return invalid(zip_bad_directory_start_detail);
    }
    if (location.start > directory_limit || location.size > directory_limit - location.start) {
        return invalid(zip_bad_directory_bounds_detail);
    }
    if (location.entries > location.size / central_header_size) {
        return invalid(zip_header_too_large_detail);
    }
    return location;
}

Result<std::vector<ZipEntry>> read_directory(ZipSource& source, const DirectoryLocation& location)
{
    std::vector<ZipEntry> entries;
    // The count is only a claim until the records are read; do not let it size memory alone.
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(location.entries, 4096)));
    DirectoryReader reader(source, location.start, location.size);
    std::string record;
    std::string extra;
    std::string skipped;
    for (std::uint64_t i = 0; i < location.entries; ++i) {
        record.clear();
        if (auto ok = reader.take_or(central_header_size, record, zip_bad_central_header_detail); !ok) {
            return fail(ok.error());
        }
        if (get32(record.data()) != central_header_signature) {
            return invalid(zip_bad_central_header_detail);
        }
        const char* r = record.data();
        ZipEntry entry;
        entry.flags = get16(r + 8);
        entry.method = get16(r + 10);
        entry.crc32 = get32(r + 16);
        const std::uint32_t csize32 = get32(r + 20);
        const std::uint32_t usize32 = get32(r + 24);
        const std::uint16_t name_length = get16(r + 28);
        const std::uint16_t extra_length = get16(r + 30);
        const std::uint16_t comment_length = get16(r + 32);
        const std::uint16_t disk16 = get16(r + 34);
        const std::uint32_t offset32 = get32(r + 42);
        entry.compressed_size = csize32;
        entry.uncompressed_size = usize32;
        entry.local_header_offset = offset32;

        extra.clear();
        skipped.clear();
        if (auto ok = reader.take_or(name_length, entry.raw_name, zip_bad_central_header_detail); !ok) {
            return fail(ok.error());
        }
        if (auto ok = reader.take_or(extra_length, extra, zip_bad_central_header_detail); !ok) {
            return fail(ok.error());
        }
        if (auto ok = reader.take_or(comment_length, skipped, zip_bad_central_header_detail); !ok) {
            return fail(ok.error());
        }

        std::uint32_t disk_start = disk16;
        if (auto ok = apply_zip64_extra(extra, entry, usize32 == saturated32, csize32 == saturated32,
                offset32 == saturated32, disk16 == saturated16, disk_start);
            !ok) {
            return fail(ok.error());
        }
        if (disk_start != 0) {
            return unsupported(zip_multi_disk_detail);
        }
        if (entry.method == method_aes) {
            if (!find_extra(extra, extra_aes)) {
                return invalid(zip_aes_without_extra_detail);
            }
            entry.aes_encrypted = true;
        }
        auto offset = checked_add(entry.local_header_offset, location.archive_offset);
        if (!offset) {
            return invalid(zip_bad_directory_bounds_detail);
        }
        entry.local_header_offset = *offset;
        entry.name = (entry.flags & flag_utf8_name) != 0 ? decode_utf8_lossy(entry.raw_name)
                                                         : decode_cp437(entry.raw_name);
        entries.push_back(std::move(entry));
    }
    // What the directory holds after its records can only be the digital signature record.
    if (reader.at_end()) {
        return entries;
    }
    std::string record_head;
    if (auto ok = reader.take_or(6, record_head, zip_bad_signature_record_detail); !ok) {
        return fail(ok.error());
    }
    std::string signature_data;
    if (auto ok
        = reader.take_or(get16(record_head.data() + 4), signature_data, zip_bad_signature_record_detail);
        !ok) {
        return fail(ok.error());
    }
    if (get32(record_head.data()) != digital_signature_signature || !reader.at_end()) {
        return invalid(zip_bad_signature_record_detail);
    }
    return entries;
}

// Refuses entries whose bytes (local header to end of data) overlap each other or the central
// directory. Where a local header cannot be read here, its smallest possible size is assumed;
// opening that entry reports the damage later, in its turn.
Result<void> check_entry_extents(
    ZipSource& source, const std::vector<ZipEntry>& entries, std::uint64_t directory_start)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    extents.reserve(entries.size());
    std::array<char, local_header_size> header{};
    for (const ZipEntry& entry : entries) {
        std::uint64_t header_size = local_header_size;
        auto ok = read_exact(source, entry.local_header_offset, header);
        if (!ok) {
            return fail(ok.error());
        }
        if (*ok && get32(header.data()) == local_header_signature) {
            header_size += std::uint64_t{get16(header.data() + 26)} + get16(header.data() + 28);
        }
        auto data_start = checked_add(entry.local_header_offset, header_size);
        auto data_end = data_start ? checked_add(*data_start, entry.compressed_size) : std::nullopt;
        if (!data_end || *data_end > directory_start) {
            return invalid(zip_overlaps_directory_detail);
        }
        extents.emplace_back(entry.local_header_offset, *data_end);
    }
    std::sort(extents.begin(), extents.end());
    for (std::size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].first < extents[i - 1].second) {
            return invalid(zip_overlapping_entries_detail);
        }
    }
    return {};
}

} // namespace

// ---- decoders

class ZipDecoder {
public:
    struct DecodeStep {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        bool ended = false; // the compressed stream is complete
    };

    virtual ~ZipDecoder() = default;
    // `last_input`: no compressed bytes follow `in`.
    [[nodiscard]] virtual Result<DecodeStep> decode(
        std::span<const char> in, std::span<char> out, bool last_input)
        = 0;
    [[nodiscard]] virtual std::string_view truncated_text() const = 0;
};

namespace {

class InflateDecoder final : public ZipDecoder {
public:
    InflateDecoder() = default;
    InflateDecoder(const InflateDecoder&) = delete;
    InflateDecoder& operator=(const InflateDecoder&) = delete;
    ~InflateDecoder() override
    {
        if (m_ready) {
            inflateEnd(&m_stream);
        }
    }

    bool init()
    {
        m_ready = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK; // raw deflate, as ZIP stores it
        return m_ready;
    }

    Result<DecodeStep> decode(std::span<const char> in, std::span<char> out, bool /*last_input*/) override
    {
        m_stream.next_in = reinterpret_cast<const Bytef*>(in.data());
        m_stream.avail_in = static_cast<uInt>(in.size());
        m_stream.next_out = reinterpret_cast<Bytef*>(out.data());
        m_stream.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&m_stream, Z_NO_FLUSH);
        DecodeStep step{in.size() - m_stream.avail_in, out.size() - m_stream.avail_out, rc == Z_STREAM_END};
        if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) {
            return step;
        }
        if (rc == Z_MEM_ERROR) {
            return fail(std::string(decoder_out_of_memory_message));
        }
        return fail(std::string(deflate_corrupt_message));
    }

    std::string_view truncated_text() const override { return deflate_corrupt_message; }

private:
    z_stream m_stream{};
    bool m_ready = false;
};

class Bzip2Decoder final : public ZipDecoder {
public:
    Bzip2Decoder() = default;
    Bzip2Decoder(const Bzip2Decoder&) = delete;
    Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;
    ~Bzip2Decoder() override
    {
        if (m_ready) {
            BZ2_bzDecompressEnd(&m_stream);
        }
    }

    bool init()
    {
        m_ready = BZ2_bzDecompressInit(&m_stream, 0, 0) == BZ_OK;
        return m_ready;
    }

    Result<DecodeStep> decode(std::span<const char> in, std::span<char> out, bool /*last_input*/) override
    {
        // libbz2 never writes through next_in; its interface just predates const.
        m_stream.next_in = const_cast<char*>(in.data());
        m_stream.avail_in = static_cast<unsigned int>(in.size());
        m_stream.next_out = out.data();
        m_stream.avail_out = static_cast<unsigned int>(out.size());
        const int rc = BZ2_bzDecompress(&m_stream);
        DecodeStep step{in.size() - m_stream.avail_in, out.size() - m_stream.avail_out, rc == BZ_STREAM_END};
        if (rc == BZ_OK || rc == BZ_STREAM_END) {
            return step;
        }
        if (rc == BZ_MEM_ERROR) {
            return fail(std::string(decoder_out_of_memory_message));
        }
        return fail(std::string(bzip2_corrupt_message));
    }

    std::string_view truncated_text() const override { return bzip2_truncated_message; }

private:
    bz_stream m_stream{};
    bool m_ready = false;
};

class ZstdDecoder final : public ZipDecoder {
public:
    ZstdDecoder() = default;
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;
    ~ZstdDecoder() override { ZSTD_freeDCtx(m_context); }

    bool init()
    {
        m_context = ZSTD_createDCtx();
        return m_context != nullptr;
    }

    Result<DecodeStep> decode(std::span<const char> in, std::span<char> out, bool last_input) override
    {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const std::size_t rc = ZSTD_decompressStream(m_context, &output, &input);
        if (ZSTD_isError(rc) != 0) {
            if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) {
                return fail(std::string(decoder_out_of_memory_message));
            }
            return fail(std::string(zstd_corrupt_prefix) + ZSTD_getErrorName(rc));
        }
        // A frame has ended when rc is 0; several frames in a row are one stream.
        return DecodeStep{input.pos, output.pos, rc == 0 && last_input && input.pos == input.size};
    }

    std::string_view truncated_text() const override { return zstd_truncated_message; }

private:
    ZSTD_DCtx* m_context = nullptr;
};

template <class Decoder> Result<std::unique_ptr<ZipDecoder>> make_decoder()
{
    auto decoder = std::make_unique<Decoder>();
    if (!decoder->init()) {
        return fail(std::string(decoder_out_of_memory_message));
    }
    return std::unique_ptr<ZipDecoder>(std::move(decoder));
}

} // namespace

// ---- entry stream

ZipEntryStream::ZipEntryStream(
    ZipSource& source, const ZipEntry& entry, std::uint64_t data_offset, std::unique_ptr<ZipDecoder> decoder)
    : m_source(&source)
    , m_next_offset(data_offset)
    , m_compressed_left(entry.compressed_size)
    , m_uncompressed_left(entry.uncompressed_size)
    , m_declared_size(entry.uncompressed_size)
    , m_expected_crc(entry.crc32)
    , m_decoder(std::move(decoder))
    , m_input(input_buffer_size)
{
}

ZipEntryStream::ZipEntryStream(ZipEntryStream&& other) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&& other) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

Result<std::size_t> ZipEntryStream::read(std::span<char> out)
{
    if (m_done || out.empty()) {
        return 0;
    }
    if (m_uncompressed_left == 0) {
        return finish();
    }
    out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_uncompressed_left)));
    auto n = decode_into(out);
    if (!n) {
        m_done = true;
        return n;
    }
    if (*n == 0) {
        return finish();
    }
    m_crc = static_cast<std::uint32_t>(crc32_z(m_crc, reinterpret_cast<const Bytef*>(out.data()), *n));
    m_produced += *n;
    m_uncompressed_left -= *n;
    return n;
}

Result<void> ZipEntryStream::fill_input()
{
    if (m_input_begin > 0) {
        std::memmove(m_input.data(), m_input.data() + m_input_begin, m_input_end - m_input_begin);
        m_input_end -= m_input_begin;
        m_input_begin = 0;
    }
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(input_buffer_size - m_input_end, m_compressed_left));
    auto got = m_source->read_at(m_next_offset, std::span(m_input.data() + m_input_end, want));
    if (!got) {
        return fail(got.error());
    }
    if (*got == 0) {
        return invalid(zip_truncated_detail);
    }
    m_next_offset += *got;
    m_compressed_left -= *got;
    m_input_end += *got;
    return {};
}

Result<std::size_t> ZipEntryStream::decode_into(std::span<char> out)
{
    for (;;) {
        if (m_input_begin == m_input_end) {
            if (m_compressed_left == 0) {
                if (!m_decoder) {
                    return 0;
                }
            } else if (auto filled = fill_input(); !filled) {
                return fail(filled.error());
            }
        }
        const std::span<const char> in(m_input.data() + m_input_begin, m_input_end - m_input_begin);
        if (!m_decoder) {
            const std::size_t n = std::min(in.size(), out.size());
            std::memcpy(out.data(), in.data(), n);
            m_input_begin += n;
            return n;
        }
        auto step = m_decoder->decode(in, out, m_compressed_left == 0);
        if (!step) {
            return fail(step.error());
        }
        m_input_begin += step->consumed;
        if (step->ended) {
            m_decoder.reset(); // trailing bytes after the end of the stream are ignored
            m_compressed_left = 0;
            m_input_begin = m_input_end = 0;
            return step->produced;
        }
        if (step->produced > 0) {
            return step->produced;
        }
        if (step->consumed == 0) {
            // The decoder needs more than what is buffered.
            if (m_compressed_left == 0 || (m_input_begin == 0 && m_input_end == input_buffer_size)) {
                return fail(std::string(m_decoder->truncated_text()));
            }
            if (auto filled = fill_input(); !filled) {
                return fail(filled.error());
            }
        }
    }
}

Result<std::size_t> ZipEntryStream::finish()
{
    m_done = true;
    if (m_decoder || m_compressed_left > 0 || m_input_begin != m_input_end) {
        // Everything declared has been handed out; the data must end here.
        std::array<char, 1> probe{};
        for (;;) {
            if (!m_decoder && m_compressed_left == 0 && m_input_begin == m_input_end) {
                break;
            }
            auto n = decode_into(probe);
            if (!n) {
                return fail(n.error());
            }
            if (*n > 0) {
                return invalid(zip_entry_too_long_detail);
            }
            if (!m_decoder) {
                break;
            }
        }
    }
    if (m_produced != m_declared_size) {
        return invalid(zip_entry_too_short_detail);
    }
    if (m_crc != m_expected_crc) {
        return fail(std::string(zip_checksum_message));
    }
    return 0;
}

// ---- archive

bool ZipEntry::is_directory() const
{
    return !name.empty() && name.back() == '/';
}

bool ZipEntry::is_encrypted() const
{
    return (flags & flag_encrypted) != 0 || aes_encrypted;
}

ZipArchive::ZipArchive(std::unique_ptr<ZipSource> source, std::vector<ZipEntry> entries, std::uint64_t directory_start)
    : m_source(std::move(source))
    , m_entries(std::move(entries))
    , m_directory_start(directory_start)
{
}

Result<std::uint64_t> locate_zip_directory(ZipSource& source)
{
    auto location = locate_directory(source);
    if (!location) {
        return fail(location.error());
    }
    return location->start;
}

Result<ZipArchive> ZipArchive::open(std::unique_ptr<ZipSource> source)
{
    auto location = locate_directory(*source);
    if (!location) {
        return fail(location.error());
    }
    auto entries = read_directory(*source, *location);
    if (!entries) {
        return fail(entries.error());
    }
    if (auto ok = check_entry_extents(*source, *entries, location->start); !ok) {
        return fail(ok.error());
    }
    return ZipArchive(std::move(source), std::move(*entries), location->start);
}

Result<ZipArchive> ZipArchive::open(const fs::path& path)
{
    auto source = open_file_source(path);
    if (!source) {
        return fail(source.error());
    }
    return open(std::move(*source));
}

Result<ZipEntryStream> ZipArchive::open_entry(std::size_t index)
{
    const ZipEntry& entry = m_entries.at(index);
    if (entry.is_encrypted()) {
        return unsupported(zip_password_detail);
    }

    std::array<char, local_header_size> header{};
    if (auto ok = read_exact_or(*m_source, entry.local_header_offset, header, zip_bad_local_header_detail);
        !ok) {
        return fail(ok.error());
    }
    if (get32(header.data()) != local_header_signature) {
        return invalid(zip_bad_local_header_detail);
    }
    const std::uint16_t flags = get16(header.data() + 6);
    const std::uint16_t method = get16(header.data() + 8);
    const std::uint32_t crc = get32(header.data() + 14);
    const std::uint32_t csize = get32(header.data() + 18);
    const std::uint32_t usize = get32(header.data() + 22);
    const std::uint16_t name_length = get16(header.data() + 26);
    const std::uint16_t extra_length = get16(header.data() + 28);
    std::string name_and_extra(std::size_t{name_length} + extra_length, '\0');
    if (auto ok = read_exact_or(*m_source, entry.local_header_offset + local_header_size, name_and_extra,
            zip_bad_local_header_detail);
        !ok) {
        return fail(ok.error());
    }
    const std::string_view name = std::string_view(name_and_extra).substr(0, name_length);
    const std::string_view extra = std::string_view(name_and_extra).substr(name_length);

    bool agrees = name == entry.raw_name && method == entry.method && (flags & flag_encrypted) == 0;
    // With a data descriptor the local header may hold zeros; the descriptor is not needed
    // because the central directory has the real values.
    if (agrees && (flags & flag_data_descriptor) == 0) {
        std::uint64_t local_usize = usize;
        std::uint64_t local_csize = csize;
        if (usize == saturated32 || csize == saturated32) {
            if (auto field = find_extra(extra, extra_zip64)) {
                if (usize == saturated32 && field->size() >= 8) {
                    local_usize = get64(field->data());
                }
                if (csize == saturated32 && field->size() >= 16) {
                    local_csize = get64(field->data() + 8);
                }
            }
        }
        agrees = crc == entry.crc32 && local_usize == entry.uncompressed_size
            && local_csize == entry.compressed_size;
    }
    if (!agrees) {
        return invalid(zip_local_header_mismatch_detail);
    }

    std::unique_ptr<ZipDecoder> decoder;
    switch (entry.method) {
    case method_stored:
        if (entry.compressed_size != entry.uncompressed_size) {
            return invalid(zip_stored_size_detail);
        }
        break;
    case method_deflate:
    case method_bzip2:
    case method_zstd: {
        if (entry.compressed_size == 0) {
            break; // nothing to decode; the size check at the end still applies
        }
        auto made = entry.method == method_deflate ? make_decoder<InflateDecoder>()
            : entry.method == method_bzip2         ? make_decoder<Bzip2Decoder>()
                                                   : make_decoder<ZstdDecoder>();
        if (!made) {
            return fail(made.error());
        }
        decoder = std::move(*made);
        break;
    }
    default:
        return unsupported(zip_method_detail);
    }
    const std::uint64_t data_offset = entry.local_header_offset + local_header_size + name_and_extra.size();
    return ZipEntryStream(*m_source, entry, data_offset, std::move(decoder));
}

Result<std::unique_ptr<ZipSource>> open_file_source(const fs::path& path)
{
    auto source = std::make_unique<FileSource>();
    if (auto ok = source->open(path); !ok) {
        return fail(ok.error());
    }
    return std::unique_ptr<ZipSource>(std::move(source));
}

std::unique_ptr<ZipSource> memory_source(std::string_view bytes)
{
    return std::make_unique<MemorySource>(bytes);
}

std::string decode_cp437(std::string_view bytes)
{
    static constexpr std::array<char16_t, 128> upper_half = {
        0x00C7,
        0x00FC,
        0x00E9,
        0x00E2,
        0x00E4,
        0x00E0,
        0x00E5,
        0x00E7,
        0x00EA,
        0x00EB,
        0x00E8,
        0x00EF,
        0x00EE,
        0x00EC,
        0x00C4,
        0x00C5,
        0x00C9,
        0x00E6,
        0x00C6,
        0x00F4,
        0x00F6,
        0x00F2,
        0x00FB,
        0x00F9,
        0x00FF,
        0x00D6,
        0x00DC,
        0x00A2,
        0x00A3,
        0x00A5,
        0x20A7,
        0x0192,
        0x00E1,
        0x00ED,
        0x00F3,
        0x00FA,
        0x00F1,
        0x00D1,
        0x00AA,
        0x00BA,
        0x00BF,
        0x2310,
        0x00AC,
        0x00BD,
        0x00BC,
        0x00A1,
        0x00AB,
        0x00BB,
        0x2591,
        0x2592,
        0x2593,
        0x2502,
        0x2524,
        0x2561,
        0x2562,
        0x2556,
        0x2555,
        0x2563,
        0x2551,
        0x2557,
        0x255D,
        0x255C,
        0x255B,
        0x2510,
        0x2514,
        0x2534,
        0x252C,
        0x251C,
        0x2500,
        0x253C,
        0x255E,
        0x255F,
        0x255A,
        0x2554,
        0x2569,
        0x2566,
        0x2560,
        0x2550,
        0x256C,
        0x2567,
        0x2568,
        0x2564,
        0x2565,
        0x2559,
        0x2558,
        0x2552,
        0x2553,
        0x256B,
        0x256A,
        0x2518,
        0x250C,
        0x2588,
        0x2584,
        0x258C,
        0x2590,
        0x2580,
        0x03B1,
        0x00DF,
        0x0393,
        0x03C0,
        0x03A3,
        0x03C3,
        0x00B5,
        0x03C4,
        0x03A6,
        0x0398,
        0x03A9,
        0x03B4,
        0x221E,
        0x03C6,
        0x03B5,
        0x2229,
        0x2261,
        0x00B1,
        0x2265,
        0x2264,
        0x2320,
        0x2321,
        0x00F7,
        0x2248,
        0x00B0,
        0x2219,
        0x00B7,
        0x221A,
        0x207F,
        0x00B2,
        0x25A0,
        0x00A0,
    };
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            append_utf8(out, upper_half[b - 0x80U]);
        }
    }
    return out;
}

} // namespace slv
