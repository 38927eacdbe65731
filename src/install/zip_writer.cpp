/*
 * Writes a ZIP archive front to back into a sink, held in memory or in a file, going back only for
 * header fields unknown until the data is written. Both add and add_directory end in
 * add_generated, which writes the local header, passes the content piece by piece through a
 * compressor into the sink, completes the sizes and checksum, and keeps a record. The finish call
 * turns the kept records into the central directory and end records and closes the sink, so it
 * comes last. Header offsets, directory bounds and patch places all derive from the sink's running
 * position.
 */
#include "install/zip_writer.h"

#define ZLIB_CONST
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "install/file_io.h"
#include "install/zip_format.h"

namespace slv {

using namespace zip_format;

namespace {

// Serves as the largest chunk asked of a content generator, the size of the compressors' output
// buffers, and the amount of central directory gathered before it is written out.
constexpr std::size_t piece_size = std::size_t{64} * 1024;
// Entries this large get ZIP64 fields whatever the options say: incompressible data grows a
// little when compressed and could pass the 32-bit limit.
constexpr std::uint64_t zip64_threshold = 0xFF000000;
constexpr std::uint16_t dos_time = 0; // 00:00:00
// Packed as year since 1980, month and day in 7, 4 and 5 bits: (0 << 9) | (1 << 5) | 1 = 0x21. A
// fixed stamp keeps the clock out of the archive.
constexpr std::uint16_t dos_date = 0x0021; // 1980-01-01
// Ten times the ZIP specification version, here 6.3. The zero upper byte declares MS-DOS
// attributes, which is why finish marks directories with an MS-DOS bit.
constexpr std::uint16_t version_made_by = 63;

// The lowest specification version a reader must support, times ten. Zstandard (63) and bzip2 (46)
// already exceed the 45 that ZIP64 needs, so the ZIP64 question matters just for the other
// methods.
std::uint16_t version_needed(std::uint16_t method, bool zip64)
{
    if (method == method_zstd) {
        return 63;
    }
    if (method == method_bzip2) {
        return 46;
    }
    return zip64 ? 45 : 20;
}

// Compresses a stream piece by piece, appending what it produces to `out`.
class Compressor {
public:
    virtual ~Compressor() = default;
    // Consumes all of `in` before returning, though output may stay inside the library until a
    // later call. The final call must pass `last` as true, even with empty input, or the stream is
    // left without its end. `out` is appended to, so the caller clears it between pieces.
    [[nodiscard]] virtual Result<void> feed(std::span<const char> in, bool last, std::string& out) = 0;
};

// Stored data has no end marker, so `last` carries no meaning here and the output is exactly the
// input.
class StoreCompressor final : public Compressor {
public:
    Result<void> feed(std::span<const char> in, bool /*last*/, std::string& out) override
    {
        out.append(in.data(), in.size());
        return {};
    }
};

class DeflateCompressor final : public Compressor {
public:
    DeflateCompressor() = default;
    // Not copyable: zlib's internal state points back to this very z_stream, and two owners would
    // release it twice.
    DeflateCompressor(const DeflateCompressor&) = delete;
    DeflateCompressor& operator=(const DeflateCompressor&) = delete;
    ~DeflateCompressor() override
    {
        // deflateEnd must run just for a stream that deflateInit2 set up, which m_ready records.
        if (m_ready) {
            deflateEnd(&m_stream);
        }
    }

    bool init(int level)
    {
        // Negative window bits give raw deflate without the zlib header and trailer, as ZIP
        // requires. Level 0 selects the library's default here, not zlib's own meaning of "no
        // compression".
        m_ready = deflateInit2(&m_stream, level != 0 ? level : Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS,
                      8, Z_DEFAULT_STRATEGY)
            == Z_OK;
        return m_ready;
    }

    Result<void> feed(std::span<const char> in, bool last, std::string& out) override
    {
        m_stream.next_in = reinterpret_cast<const Bytef*>(in.data());
        m_stream.avail_in = static_cast<uInt>(in.size());
        std::vector<char>& buffer = m_buffer;
        for (;;) {
            m_stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            m_stream.avail_out = static_cast<unsigned int>(buffer.size());
            const int rc = deflate(&m_stream, last ? Z_FINISH : Z_NO_FLUSH);
            // Z_BUF_ERROR is deliberately not a failure: it arises when the previous round filled
            // the buffer exactly and nothing was left to do, and the test below then ends the
            // loop.
            if (rc == Z_STREAM_ERROR) {
                return fail("deflate failed");
            }
            out.append(buffer.data(), buffer.size() - m_stream.avail_out);
            // While more input is to come, a full output buffer may hide pending output, so the
            // loop stops when the input is used up and room remains. On the last piece
            // Z_STREAM_END alone proves that the final block is out.
            if (last ? rc == Z_STREAM_END : (m_stream.avail_in == 0 && m_stream.avail_out != 0)) {
                return {};
            }
        }
    }

private:
    z_stream m_stream{};
    bool m_ready = false;
    std::vector<char> m_buffer = std::vector<char>(piece_size);
};

class Bzip2Compressor final : public Compressor {
public:
    Bzip2Compressor() = default;
    Bzip2Compressor(const Bzip2Compressor&) = delete;
    Bzip2Compressor& operator=(const Bzip2Compressor&) = delete;
    ~Bzip2Compressor() override
    {
        if (m_ready) {
            BZ2_bzCompressEnd(&m_stream);
        }
    }

    bool init(int level)
    {
        // Level 0 becomes 9, the largest block size (900 kB), since libbz2 accepts just 1 to 9.
        m_ready = BZ2_bzCompressInit(&m_stream, level != 0 ? level : 9, 0, 0) == BZ_OK;
        return m_ready;
    }

    Result<void> feed(std::span<const char> in, bool last, std::string& out) override
    {
        // libbz2 never writes through next_in; its interface just predates const.
        m_stream.next_in = const_cast<char*>(in.data());
        m_stream.avail_in = static_cast<unsigned int>(in.size());
        std::vector<char>& buffer = m_buffer;
        for (;;) {
            m_stream.next_out = buffer.data();
            m_stream.avail_out = static_cast<unsigned int>(buffer.size());
            const int rc = BZ2_bzCompress(&m_stream, last ? BZ_FINISH : BZ_RUN);
            if (rc < 0) {
                return fail("bzip2 compression failed");
            }
            out.append(buffer.data(), buffer.size() - m_stream.avail_out);
            // Unlike the deflate loop, this one stops as soon as the input is consumed, even with
            // a full buffer: libbz2 keeps pending output for the next call, and BZ_RUN with no
            // input and no progress would be reported as an error.
            if (last ? rc == BZ_STREAM_END : m_stream.avail_in == 0) {
                return {};
            }
        }
    }

private:
    bz_stream m_stream{};
    bool m_ready = false;
    std::vector<char> m_buffer = std::vector<char>(piece_size);
};

class ZstdCompressor final : public Compressor {
public:
    ZstdCompressor() = default;
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;
    // Freeing a null context is allowed by zstd, so no ready flag is needed when init failed or
    // was not called.
    ~ZstdCompressor() override { ZSTD_freeCCtx(m_context); }

    bool init(int level)
    {
        m_context = ZSTD_createCCtx();
        // Level 0 leaves the context at the library's default level. A rejected level fails init,
        // and the destructor still frees the context.
        return m_context != nullptr
            && (level == 0
                || ZSTD_isError(ZSTD_CCtx_setParameter(m_context, ZSTD_c_compressionLevel, level)) == 0);
    }

    Result<void> feed(std::span<const char> in, bool last, std::string& out) override
    {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        std::vector<char>& buffer = m_buffer;
        for (;;) {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            const std::size_t rc
                = ZSTD_compressStream2(m_context, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(rc) != 0) {
                return fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(rc));
            }
            out.append(buffer.data(), output.pos);
            // With ZSTD_e_end the result is the number of bytes still to be flushed, so 0 means
            // the frame is complete. With ZSTD_e_continue it is merely a hint, and consumed input
            // is the test instead.
            if (last ? rc == 0 : input.pos == input.size) {
                return {};
            }
        }
    }

private:
    ZSTD_CCtx* m_context = nullptr;
    std::vector<char> m_buffer = std::vector<char>(piece_size);
};

// Shared by the compressors that have a fallible init; the overload below picks the type. A failed
// init destroys the half-built object, which each destructor must therefore tolerate.
template <class C> Result<std::unique_ptr<Compressor>> make_compressor(int level)
{
    auto compressor = std::make_unique<C>();
    if (!compressor->init(level)) {
        return fail("cannot start the compressor");
    }
    return std::unique_ptr<Compressor>(std::move(compressor));
}

Result<std::unique_ptr<Compressor>> make_compressor(ZipMethod method, int level)
{
    switch (method) {
    case ZipMethod::stored:
        return std::unique_ptr<Compressor>(std::make_unique<StoreCompressor>());
    case ZipMethod::deflate:
        return make_compressor<DeflateCompressor>(level);
    case ZipMethod::bzip2:
        return make_compressor<Bzip2Compressor>(level);
    case ZipMethod::zstd:
        return make_compressor<ZstdCompressor>(level);
    }
    // Reached when `method` holds a value outside the enumerators, for example after a cast from a
    // number.
    return fail("unknown method");
}

void put_bytes(std::string& out, std::string_view bytes)
{
    out.append(bytes);
}

// The saturated value tells a reader to look in the ZIP64 fields. Without `saturate` the upper
// half is dropped, so the caller decides beforehand whether the value fits.
std::uint32_t low32(std::uint64_t v, bool saturate)
{
    return saturate ? saturated32 : static_cast<std::uint32_t>(v);
}

} // namespace

// Where the archive's bytes go. It stands outside the unnamed namespace because ZipWriter's own
// constructor takes a pointer to it. Positions are archive positions, and m_position is the end of
// what was written: write advances it, patch must leave it unchanged.
class ZipSink {
public:
    virtual ~ZipSink() = default;
    [[nodiscard]] virtual Result<void> write(std::string_view bytes) = 0;
    // Rewrites bytes already written.
    [[nodiscard]] virtual Result<void> patch(std::uint64_t position, std::string_view bytes) = 0;
    [[nodiscard]] virtual Result<void> close() = 0;
    [[nodiscard]] std::uint64_t position() const { return m_position; }

protected:
    std::uint64_t m_position = 0;
};

namespace {

// Holds an archive, or a part of one, whose first byte lies at position `start` rather than 0, so
// that recorded offsets suit the place where the bytes will end up.
class MemorySink final : public ZipSink {
public:
    explicit MemorySink(std::uint64_t start)
        : m_start(start)
    {
        m_position = start;
    }

    Result<void> write(std::string_view bytes) override
    {
        m_bytes.append(bytes);
        m_position += bytes.size();
        return {};
    }

    Result<void> patch(std::uint64_t position, std::string_view bytes) override
    {
        // Converts an archive position to an index: with a start of 1000, position 1014 is byte 14
        // of m_bytes. The patched range must lie wholly within bytes already written, as the
        // string is not grown.
        std::memcpy(m_bytes.data() + (position - m_start), bytes.data(), bytes.size());
        return {};
    }

    Result<void> close() override { return {}; }

    std::uint64_t m_start;
    std::string m_bytes;
};

class FileSink final : public ZipSink {
public:
    Result<void> open(const std::filesystem::path& path) { return m_file.open(path); }

    Result<void> write(std::string_view bytes) override
    {
        if (auto ok = m_file.write(bytes); !ok) {
            return ok;
        }
        m_position += bytes.size();
        return {};
    }

    Result<void> patch(std::uint64_t position, std::string_view bytes) override
    {
        if (auto ok = m_file.seek(position); !ok) {
            return ok;
        }
        if (auto ok = m_file.write(bytes); !ok) {
            return ok;
        }
        // Returns to the end of the written data; otherwise the next write would land in the
        // middle of the archive. m_position was not touched by the patch, so it still names that
        // end.
        return m_file.seek(m_position);
    }

    Result<void> close() override { return m_file.close(); }

private:
    OutputFile m_file;
};

} // namespace

ZipWriter::ZipWriter(std::uint64_t start_position)
    : m_sink(std::make_unique<MemorySink>(start_position))
{
}

ZipWriter::ZipWriter(std::unique_ptr<ZipSink> sink)
    : m_sink(std::move(sink))
{
}

// Defaulted here, where ZipSink is a complete type and can be deleted. A moved-from writer has no
// sink and can just be destroyed or assigned to.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&& other) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create_file(const std::filesystem::path& path)
{
    auto sink = std::make_unique<FileSink>();
    if (auto ok = sink->open(path); !ok) {
        return fail(ok.error());
    }
    return ZipWriter(std::move(sink));
}

// The bytes written so far, without any gap for the start position. A writer backed by a file
// yields an empty string.
const std::string& ZipWriter::bytes() const
{
    static const std::string none;
    const auto* memory = dynamic_cast<const MemorySink*>(m_sink.get());
    return memory != nullptr ? memory->m_bytes : none;
}

Result<void> ZipWriter::add(std::string_view name, std::string_view content, const ZipEntryOptions& options)
{
    std::size_t offset = 0;
    return add_generated(
        name, content.size(),
        [&](std::span<char> out) {
            // Empty content still causes one call with an empty span, and its data pointer may be
            // null, which memcpy does not permit.
            if (!out.empty()) {
                std::memcpy(out.data(), content.data() + offset, out.size());
                offset += out.size();
            }
        },
        options);
}

// The name is stored as given, so it must already end in "/": that is what makes finish set the
// directory attribute.
Result<void> ZipWriter::add_directory(std::string_view name)
{
    ZipEntryOptions options;
    options.method = ZipMethod::stored;
    return add(name, {}, options);
}

// Puts bytes between entries without recording them. Later offsets stay right because the sink's
// position moves along.
Result<void> ZipWriter::add_bytes(std::string_view bytes)
{
    return m_sink->write(bytes);
}

// Calls `fill` in order for consecutive chunks: a size of 150000 gives 65536, 65536 and 18928
// bytes. The size must be known up front because the header precedes the data.
Result<void> ZipWriter::add_generated(std::string_view name, std::uint64_t size,
    const std::function<void(std::span<char>)>& fill, const ZipEntryOptions& options)
{
    ZipCentralRecord record;
    record.name = std::string(name);
    record.local_header_offset = m_sink->position();
    // Decided before any data is written, since the header's length cannot change afterwards. A
    // small entry also needs ZIP64 when it starts beyond the 32-bit offset range.
    record.zip64
        = options.force_zip64 || size >= zip64_threshold || record.local_header_offset >= saturated32;
    record.method = options.recorded_method.value_or(static_cast<std::uint16_t>(options.method));
    // Follows the method that really compresses the data, while the method field above can be
    // overridden by recorded_method.
    record.version_needed = version_needed(static_cast<std::uint16_t>(options.method), record.zip64);
    record.flags
        = static_cast<std::uint16_t>((options.name_encoding == ZipNameEncoding::utf8 ? flag_utf8_name : 0)
            | (options.data_descriptor ? flag_data_descriptor : 0)
            | (options.encrypted_flag ? flag_encrypted : 0));
    record.uncompressed_size = size;
    record.extra = options.extra;

    // The local header, with the checksum and compressed size filled in after the data.
    std::string header;
    put32(header, local_header_signature);
    put16(header, record.version_needed);
    put16(header, record.flags);
    put16(header, record.method);
    put16(header, dos_time);
    put16(header, dos_date);
    put32(header, 0); // CRC-32
    // With a data descriptor the sizes stay 0 here and follow the data. Otherwise this is a
    // placeholder to be patched, already saturated for ZIP64, whereas the uncompressed size is
    // final.
    put32(header, options.data_descriptor ? 0 : low32(0, record.zip64));
    put32(header, options.data_descriptor ? 0 : low32(size, record.zip64));
    put16(header, static_cast<std::uint16_t>(name.size()));
    // Tag and length take 2 bytes each and the two sizes 8 each, 20 in all; the length field
    // written below counts just the 16 after it.
    const std::size_t zip64_extra_size = record.zip64 ? 20 : 0;
    put16(header, static_cast<std::uint16_t>(zip64_extra_size + options.extra.size()));
    put_bytes(header, name);
    if (record.zip64) {
        put16(header, extra_zip64);
        put16(header, 16);
        put64(header, options.data_descriptor ? 0 : size);
        put64(header, 0); // compressed size
    }
    put_bytes(header, options.extra);
    if (auto ok = m_sink->write(header); !ok) {
        return ok;
    }

    auto compressor = make_compressor(options.method, options.level);
    if (!compressor) {
        return fail(compressor.error());
    }
    std::vector<char> piece(piece_size);
    std::string out;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t left = size;
    // Runs once even for size 0, so that the compressor sees its last piece and writes the end of
    // an empty stream.
    do {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        const std::span<char> chunk(piece.data(), n);
        fill(chunk);
        left -= n;
        // The checksum covers the uncompressed bytes and is carried from chunk to chunk.
        crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(chunk.data()), n));
        if (options.raw_data) {
            // Prepared data replaces the compressor's output, but the content is still generated
            // for its checksum. In a do-while loop `continue` goes to the condition, so the loop
            // still ends.
            continue;
        }
        out.clear();
        if (auto ok = (*compressor)->feed(chunk, left == 0, out); !ok) {
            return ok;
        }
        if (auto ok = m_sink->write(out); !ok) {
            return ok;
        }
        compressed += out.size();
    } while (left > 0);
    if (options.raw_data) {
        if (auto ok = m_sink->write(*options.raw_data); !ok) {
            return ok;
        }
        compressed = options.raw_data->size();
    }

    record.crc32 = options.recorded_crc.value_or(crc);
    record.compressed_size = compressed;

    if (options.data_descriptor) {
        std::string descriptor;
        put32(descriptor, data_descriptor_signature);
        put32(descriptor, record.crc32);
        // The descriptor's sizes are 8 bytes wide exactly when the entry has a ZIP64 field, since
        // a reader infers the width from that.
        if (record.zip64) {
            put64(descriptor, record.compressed_size);
            put64(descriptor, record.uncompressed_size);
        } else {
            put32(descriptor, static_cast<std::uint32_t>(record.compressed_size));
            put32(descriptor, static_cast<std::uint32_t>(record.uncompressed_size));
        }
        if (auto ok = m_sink->write(descriptor); !ok) {
            return ok;
        }
    } else {
        std::string fields;
        put32(fields, record.crc32);
        put32(fields, low32(record.compressed_size, record.zip64));
        // The checksum sits at byte 14 of the local header, after the signature (4) and five
        // 2-byte fields, with the compressed size right behind it.
        if (auto ok = m_sink->patch(record.local_header_offset + 14, fields); !ok) {
            return ok;
        }
        if (record.zip64) {
            fields.clear();
            put64(fields, record.compressed_size);
            // Skips the extra field's tag, length and uncompressed size (2 + 2 + 8 = 12). For a
            // 5-byte name at offset 0 the compressed size is at 30 + 5 + 12 = 47.
            const std::uint64_t position = record.local_header_offset + local_header_size + name.size() + 12;
            if (auto ok = m_sink->patch(position, fields); !ok) {
                return ok;
            }
        }
    }
    // Recorded last, so an entry that failed midway is absent from the directory, although its
    // bytes may remain in the sink.
    m_records.push_back(std::move(record));
    return {};
}

Result<void> ZipWriter::finish(const ZipFinishOptions& options)
{
    // Edits work on a copy and reach just the central directory and its entry count; the local
    // headers are already written.
    std::vector<ZipCentralRecord> records = m_records;
    if (options.edit_directory) {
        options.edit_directory(records);
    }

    const std::uint64_t directory_offset = m_sink->position();
    std::string directory;
    for (const ZipCentralRecord& r : records) {
        put32(directory, central_header_signature);
        put16(directory, version_made_by);
        put16(directory, r.version_needed);
        put16(directory, r.flags);
        put16(directory, r.method);
        put16(directory, dos_time);
        put16(directory, dos_date);
        put32(directory, r.crc32);
        put32(directory, low32(r.compressed_size, r.zip64));
        put32(directory, low32(r.uncompressed_size, r.zip64));
        put16(directory, static_cast<std::uint16_t>(r.name.size()));
        // The central ZIP64 field also carries the header offset: 4 bytes of tag and length plus
        // three 8-byte values make 28.
        put16(directory, static_cast<std::uint16_t>((r.zip64 ? 28 : 0) + r.extra.size()));
        put16(directory, 0); // comment length
        put16(directory, r.disk_start);
        put16(directory, 0); // internal attributes
        put32(directory, !r.name.empty() && r.name.back() == '/' ? 0x10 : 0); // MS-DOS directory bit
        put32(directory, low32(r.local_header_offset, r.zip64));
        put_bytes(directory, r.name);
        if (r.zip64) {
            put16(directory, extra_zip64);
            put16(directory, 24);
            put64(directory, r.uncompressed_size);
            put64(directory, r.compressed_size);
            put64(directory, r.local_header_offset);
        }
        put_bytes(directory, r.extra);
        if (directory.size() >= piece_size) {
            if (auto ok = m_sink->write(directory); !ok) {
                return ok;
            }
            directory.clear();
        }
    }
    if (auto ok = m_sink->write(directory); !ok) {
        return ok;
    }
    // Measured from positions because the directory may have been written in several pieces and
    // `directory` holds just the last one.
    const std::uint64_t directory_size = m_sink->position() - directory_offset;
    const std::uint64_t count = records.size();
    // A value equal to the saturated one needs ZIP64 too, because in the plain end record it would
    // read as the marker: 65535 entries already qualify.
    const bool zip64 = options.force_zip64_end || count >= saturated16 || directory_offset >= saturated32
        || directory_size >= saturated32;

    std::string end;
    if (zip64) {
        const std::uint64_t zip64_end_position = m_sink->position();
        put32(end, zip64_end_signature);
        // This size leaves out the signature and the size field itself (4 + 8 = 12 bytes),
        // counting the 44 bytes that follow.
        put64(end, zip64_end_size - 12);
        put16(end, 45);
        put16(end, 45);
        put32(end, options.disk_number);
        put32(end, options.directory_disk);
        put64(end, count);
        put64(end, count);
        put64(end, directory_size);
        put64(end, directory_offset);
        put32(end, zip64_locator_signature);
        put32(end, options.directory_disk);
        // The locator has a fixed size and sits right before the plain end record, so a reader
        // steps back to it and finds the ZIP64 record through this position.
        put64(end, zip64_end_position);
        // A count of disks, while disk_number starts at 0: disk 0 gives 1.
        put32(end, std::uint32_t{options.disk_number} + 1);
    }
    // Forcing saturates the count, size and offset even where they would fit, so a reader has to
    // use the ZIP64 record. Otherwise just the values too large are replaced: 70000 small entries
    // may saturate the counts alone.
    const bool saturate = options.force_zip64_end;
    put32(end, end_signature);
    put16(end, options.disk_number);
    put16(end, options.directory_disk);
    const auto count16 = saturate || count >= saturated16 ? saturated16 : static_cast<std::uint16_t>(count);
    put16(end, count16);
    put16(end, count16);
    put32(end, low32(directory_size, saturate || directory_size >= saturated32));
    put32(end, low32(directory_offset, saturate || directory_offset >= saturated32));
    put16(end, static_cast<std::uint16_t>(options.comment.size()));
    put_bytes(end, options.comment);
    if (auto ok = m_sink->write(end); !ok) {
        return ok;
    }
    return m_sink->close();
}

// Compresses the whole content in one final feed at the default level and returns the bare stream,
// the same form an entry's data has, without any ZIP header.
Result<std::string> zip_compress(ZipMethod method, std::string_view content)
{
    auto compressor = make_compressor(method, 0);
    if (!compressor) {
        return fail(compressor.error());
    }
    std::string out;
    if (auto ok = (*compressor)->feed(content, true, out); !ok) {
        return fail(ok.error());
    }
    return out;
}

} // namespace slv
