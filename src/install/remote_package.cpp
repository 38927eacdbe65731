/*
 * Fetches the end of a remote ZIP package first, so that its central directory can be read before
 * anything else is downloaded, then appends chosen byte ranges to one local file and notes where
 * each landed. A read-only source joins the two halves: positions from tail_start on come from
 * memory, earlier ones from the file through those notes. The validator taken from the first reply
 * has to be handed to the later range requests, because it ties their bytes to the same package.
 * Reply bodies pass through one buffered reader, which lets header lines and counted data
 * alternate.
 */
#include "install/remote_package.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/text.h"
#include "install/zip_format.h"

namespace slv {

namespace {

// Serves both as the length of the suffix range asked for and as the limit on how much of a reply
// fetch_remote_directory accepts.
constexpr std::uint64_t tail_request_bytes = package_end_request_bytes;
// A central directory larger than this is not held in memory; the package is then downloaded
// whole.
constexpr std::uint64_t max_directory_bytes = std::uint64_t{64} * 1024 * 1024;
// Ranges per request: keeps the Range header a few hundred bytes long, well inside what servers
// accept in one header line.
constexpr std::size_t ranges_per_request = 32;
// Bytes handed to the progress callback at most at a time, as a whole download reports them.
constexpr std::size_t progress_piece = 8192;
// Counted by BodyStream::line() before the CR is removed, so a line may hold 4096 bytes with its
// CR but without its LF.
constexpr std::size_t max_part_header_line = 4096;

// Takes the text only when all of it is a decimal number that fits 64 bits: "120" gives 120, while
// "", "12x", "+5" and an overflowing number give none. Callers trim nothing around the digits, so
// a space there also gives none.
std::optional<std::uint64_t> parse_number(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// ByteRange ends are exclusive and HTTP's are inclusive, hence the minus one: {0,100} and
// {200,300} become "bytes=0-99,200-299". Each range must hold at least one byte, since an empty
// one would give a last position below its first.
std::string range_header(const std::vector<ByteRange>& ranges)
{
    std::string value = "bytes=";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) {
            value += ',';
        }
        value += std::to_string(ranges[i].begin) + '-' + std::to_string(ranges[i].end - 1);
    }
    return value;
}

// The boundary of a multipart/byteranges Content-Type, or none for any other type.
std::optional<std::string> multipart_boundary(std::string_view content_type)
{
    // Without a semicolon, substr takes the whole value as the type; the second half of the
    // condition then returns none, because there are no parameters to search.
    const std::size_t semicolon = content_type.find(';');
    if (!equals_ignoring_ascii_case(trim_unicode(content_type.substr(0, semicolon)), "multipart/byteranges")
        || semicolon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view params = content_type.substr(semicolon + 1);
    while (!params.empty()) {
        const std::size_t next = params.find(';');
        std::string_view param = trim_unicode(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos
            && equals_ignoring_ascii_case(trim_unicode(param.substr(0, eq)), "boundary")) {
            std::string_view value = trim_unicode(param.substr(eq + 1));
            // The boundary may come quoted: boundary="abc" and boundary=abc both give abc. The
            // size check keeps a lone quote character from counting as both the opening and the
            // closing one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty()) {
                return std::string(value);
            }
        }
    }
    return std::nullopt;
}

// A reply body read as lines and counted runs of bytes, the two things a multipart body holds.
class BodyStream {
public:
    // Keeps a reference, so the reply must outlive the stream. The buffer reads ahead of what
    // callers have consumed, so one stream has to read the whole body; a second one would miss the
    // bytes already buffered here.
    explicit BodyStream(HttpReply& reply)
        : m_reply(reply)
        , m_buffer(std::size_t{64} * 1024)
    {
    }

    // The next line without its CR LF; none at the end of the body.
    Result<std::optional<std::string>> line()
    {
        std::string text;
        for (;;) {
            if (m_begin == m_end) {
                auto more = fill();
                if (!more) {
                    return fail(more.error());
                }
                // A last line without a line break is still returned as a line; only an end with
                // nothing collected gives none, which tells it apart from an empty line.
                if (!*more) {
                    if (text.empty()) {
                        return std::optional<std::string>();
                    }
                    break;
                }
            }
            const char* start = m_buffer.data() + m_begin;
            const auto* newline = static_cast<const char*>(std::memchr(start, '\n', m_end - m_begin));
            // Without a newline in the buffer, the rest of the buffer is taken and the loop
            // refills, so a line may span several reads.
            const std::size_t n
                = newline != nullptr ? static_cast<std::size_t>(newline - start) : m_end - m_begin;
            text.append(start, n);
            // The newline is consumed but not appended, which leaves m_begin on the first byte
            // after the line. copy() depends on this to start exactly at a part's data.
            m_begin += n + (newline != nullptr ? 1 : 0);
            // Checked after every append, so a body without line breaks can grow the text by at
            // most one buffer beyond the limit before it is refused.
            if (text.size() > max_part_header_line) {
                return fail("A multipart header line is too long.");
            }
            if (newline != nullptr) {
                break;
            }
        }
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        return std::optional<std::string>(std::move(text));
    }

    // Exactly `count` bytes, handed to `take` in pieces of at most progress_piece.
    Result<void> copy(std::uint64_t count, const std::function<Result<void>(std::span<const char>)>& take)
    {
        while (count > 0) {
            if (m_begin == m_end) {
                auto more = fill();
                if (!more) {
                    return fail(more.error());
                }
                if (!*more) {
                    return fail("The reply ended inside a range.");
                }
            }
            // Bounded by the bytes still wanted, the bytes buffered and the piece size. With 10000
            // wanted and a full buffer, the pieces are 8192 and 1808 bytes, and what follows them
            // stays buffered for the next line().
            const std::size_t n
                = static_cast<std::size_t>(std::min<std::uint64_t>({count, m_end - m_begin, progress_piece}));
            if (auto ok = take(std::span<const char>(m_buffer.data() + m_begin, n)); !ok) {
                return ok;
            }
            m_begin += n;
            count -= n;
        }
        return {};
    }

private:
    // Called only when the buffer is used up, since it discards what is there. False means the
    // body has ended; the indexes are reset before the read, so a failed read leaves the buffer
    // empty.
    Result<bool> fill()
    {
        m_begin = 0;
        m_end = 0;
        auto n = m_reply.read(m_buffer);
        if (!n) {
            return fail(n.error());
        }
        m_end = *n;
        return *n > 0;
    }

    HttpReply& m_reply;
    std::vector<char> m_buffer;
    // The unread bytes are m_buffer[m_begin, m_end); equal indexes mean that nothing is buffered.
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

// Fetches bytes [first, last] as one 206 body into memory; `validator` (when set) goes in If-Range.
Result<std::pair<ContentRange, std::string>> fetch_into_memory(LauncherHttpClient& client,
    const std::string& url, const std::string& range, const std::string& validator, std::uint64_t limit)
{
    HttpHeaders headers{{"Range", range}};
    if (!validator.empty()) {
        headers.emplace_back("If-Range", validator);
    }
    auto reply = client.get(url, headers);
    if (!reply) {
        return fail(reply.error());
    }
    // With If-Range set, a 200 can also mean that the package has changed since the validator was
    // taken; its body is not read.
    if (reply->status() != 206) {
        return fail("The server does not answer range requests.");
    }
    const auto content_range = parse_content_range(reply->header("Content-Range").value_or(""));
    // Both ends are inclusive, so the difference is one less than the length: with a limit of 10,
    // 0-9 passes and 0-10 is refused. This runs before the body is read, so memory use stays
    // bounded. The caller still has to compare the returned range with the one it asked for.
    if (!content_range || !content_range->total || content_range->last - content_range->first >= limit) {
        return fail("The reply's Content-Range is unusable.");
    }
    std::string body;
    BodyStream stream(*reply);
    auto ok = stream.copy(
        content_range->last - content_range->first + 1, [&](std::span<const char> piece) -> Result<void> {
            body.append(piece.data(), piece.size());
            return {};
        });
    if (!ok) {
        return fail(ok.error());
    }
    return std::pair{*content_range, std::move(body)};
}

// Relies on the directory's tail holding exactly the bytes from tail_start to package_size;
// read_at copies from it on that assumption.
class PartialPackageSource : public ZipSource {
public:
    PartialPackageSource(std::shared_ptr<const RemoteDirectory> directory, std::unique_ptr<ZipSource> file,
        std::vector<StoredRange> fetched)
        : m_directory(std::move(directory))
        , m_file(std::move(file))
        , m_fetched(std::move(fetched))
    {
        // read_at finds a range by binary search on its beginning, so the order has to be set
        // here; fetch_ranges lists parts in the order the server sent them.
        std::sort(m_fetched.begin(), m_fetched.end(),
            [](const StoredRange& a, const StoredRange& b) { return a.range.begin < b.range.begin; });
    }

    [[nodiscard]] std::uint64_t size() const override { return m_directory->package_size; }

    // Each pass of the loop serves one run of bytes from the tail or from one stored range, so a
    // read may cross adjoining ranges or run from the file into the tail. It stops at the first
    // byte it cannot supply and returns the count so far, which is not an error.
    [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override
    {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::uint64_t position = offset + done;
            const std::uint64_t rest = out.size() - done;
            if (position >= m_directory->package_size) {
                break;
            }
            if (position >= m_directory->tail_start) {
                const auto n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(rest, m_directory->package_size - position));
                std::memcpy(
                    out.data() + done, m_directory->tail.data() + (position - m_directory->tail_start), n);
                done += n;
                continue;
            }
            // Finds the first range that begins after the position; the one before it is the only
            // candidate. With ranges 100-200 at file offset 0 and 300-400 at offset 100 (ends
            // exclusive), position 350 steps back to the second and reads at 100 + 50 = 150, while
            // 250 steps back to the first and is a hole.
            auto it = std::upper_bound(m_fetched.begin(), m_fetched.end(), position,
                [](std::uint64_t p, const StoredRange& r) { return p < r.range.begin; });
            if (it == m_fetched.begin() || m_file == nullptr) {
                break;
            }
            --it;
            if (position >= it->range.end) {
                break; // a hole: nobody fetched these bytes
            }
            // Stops at tail_start even when the range reaches further, so the bytes of the tail
            // come from memory on the next pass.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(
                {rest, it->range.end - position, m_directory->tail_start - position}));
            auto read = m_file->read_at(it->file_offset + (position - it->range.begin), out.subspan(done, n));
            if (!read) {
                return fail(read.error());
            }
            done += *read;
            // The file held less than its range promises. Stopping here also prevents an endless
            // loop when the read returns 0.
            if (*read < n) {
                break;
            }
        }
        return done;
    }

private:
    // Shared, so the directory's bytes live as long as this source without a copy for each source.
    std::shared_ptr<const RemoteDirectory> m_directory;
    std::unique_ptr<ZipSource> m_file;
    std::vector<StoredRange> m_fetched;
};

} // namespace

// The result goes unchanged into If-Range, so an ETag keeps its quotes.
std::string reply_validator(const HttpReply& reply)
{
    if (auto etag = reply.header("ETag"); etag && !etag->empty() && !etag->starts_with("W/")) {
        return *etag;
    }
    return reply.header("Last-Modified").value_or("");
}

std::optional<ContentRange> parse_content_range(std::string_view value)
{
    value = trim_unicode(value);
    if (value.size() < 6 || !equals_ignoring_ascii_case(value.substr(0, 6), "bytes ")) {
        return std::nullopt;
    }
    value = trim_unicode(value.substr(6));
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
        return std::nullopt;
    }
    const auto first = parse_number(value.substr(0, dash));
    const auto last = parse_number(value.substr(dash + 1, slash - dash - 1));
    const std::string_view total_text = value.substr(slash + 1);
    const auto total = parse_number(total_text);
    // "bytes 0-99/200" gives 0, 99 and 200. A total of "*" is accepted and left unset, so callers
    // that need the package's length must check for it. The order of first and last is ensured
    // here, which lets callers compute last - first + 1 without wrapping below zero.
    if (!first || !last || *last < *first || (!total && total_text != "*") || (total && *last >= *total)) {
        return std::nullopt;
    }
    return ContentRange{*first, *last, total};
}

Result<RemoteDirectory> fetch_remote_directory(LauncherHttpClient& client, const std::string& url)
{
    // A suffix range asks for the last bytes without knowing the package's length; the total in
    // the reply's Content-Range then supplies it.
    auto reply = client.get(url, HttpHeaders{{"Range", "bytes=-" + std::to_string(tail_request_bytes)}});
    if (!reply) {
        return fail(reply.error());
    }
    std::optional<ContentRange> content_range;
    if (reply->status() == 206) {
        content_range = parse_content_range(reply->header("Content-Range").value_or(""));
    } else if (const auto length = reply->content_length();
               reply->status() == 200 && length && *length > 0 && *length <= tail_request_bytes) {
        // A package no longer than the end asked for may come whole, as a 200: it is all end.
        content_range = ContentRange{0, *length - 1, *length};
    } else {
        return fail("The server does not answer range requests.");
    }
    RemoteDirectory directory;
    directory.validator = reply_validator(*reply);
    // The piece must reach the package's last byte, or tail would not be its end: 900-999/1000
    // passes, 900-998/1000 does not. A missing validator is refused because later requests could
    // not tell whether the package had been replaced in between.
    if (directory.validator.empty() || !content_range || !content_range->total
        || content_range->last + 1 != *content_range->total
        || content_range->last - content_range->first >= tail_request_bytes) {
        return fail("The reply's Content-Range or validator is unusable.");
    }
    directory.package_size = *content_range->total;
    directory.tail_start = content_range->first;
    BodyStream stream(*reply);
    auto ok = stream.copy(
        content_range->last - content_range->first + 1, [&](std::span<const char> piece) -> Result<void> {
            directory.tail.append(piece.data(), piece.size());
            return {};
        });
    if (!ok) {
        return fail(ok.error());
    }

    // The source gets its own copy of the directory, as this one is still extended below. With no
    // file behind it, only the tail can be read, so locating the directory has to succeed from
    // these bytes alone.
    auto start = locate_zip_directory(
        *partial_package_source(std::make_shared<const RemoteDirectory>(directory), nullptr, {}));
    if (!start) {
        return fail(start.error());
    }
    // The directory begins before the fetched end, so only the gap is requested. For a package of
    // 1000000 bytes with the tail from 934464 and the directory at 900000, that is bytes
    // 900000-934463.
    if (*start < directory.tail_start) {
        if (directory.package_size - *start > max_directory_bytes) {
            return fail("The central directory is too large to fetch on its own.");
        }
        auto front = fetch_into_memory(client, url,
            "bytes=" + std::to_string(*start) + '-' + std::to_string(directory.tail_start - 1),
            directory.validator, max_directory_bytes);
        if (!front) {
            return fail(front.error());
        }
        // The two pieces are joined without a gap or overlap only if the reply starts and ends
        // exactly where asked; an equal total also confirms the package's length.
        if (front->first.first != *start || front->first.last + 1 != directory.tail_start
            || front->first.total != directory.package_size) {
            return fail("The reply's Content-Range does not match the request.");
        }
        // The tail and its start must change together, or every later read from memory would be
        // shifted.
        directory.tail = std::move(front->second) + directory.tail;
        directory.tail_start = *start;
    }
    return directory;
}

// The file may be null while no ranges have been fetched; positions before the tail then read as a
// hole.
std::unique_ptr<ZipSource> partial_package_source(std::shared_ptr<const RemoteDirectory> directory,
    std::unique_ptr<ZipSource> fetched_file, std::vector<StoredRange> fetched)
{
    return std::make_unique<PartialPackageSource>(directory, std::move(fetched_file), std::move(fetched));
}

Result<std::vector<StoredRange>> fetch_ranges(LauncherHttpClient& client, const std::string& url,
    const std::string& validator, const std::vector<ByteRange>& ranges, OutputFile& out,
    const std::function<void(std::size_t)>& progress)
{
    std::vector<StoredRange> stored;
    // Counts from the first byte this call writes, so `out` must be empty on entry for the
    // returned offsets to be positions in its file.
    std::uint64_t file_offset = 0;
    // The span of the ranges asked for in one request: a part a server sends beyond it (of any
    // length it likes) is refused before a byte of it is written.
    ByteRange asked;
    // Holds `asked` by reference, so it checks against the current batch. The span includes the
    // gaps between ranges: for 100-199 and 300-399 a server may send 100-399 as one part, which is
    // stored as one range of 300 bytes.
    auto store = [&](const ContentRange& part, BodyStream& body) -> Result<void> {
        if (part.first < asked.begin || part.last >= asked.end) {
            return fail("The reply holds a part that was not asked for.");
        }
        // Recorded before the copy, while file_offset still points at the part's first byte. If
        // the copy then fails, the whole call fails and the list is dropped.
        stored.push_back(StoredRange{ByteRange{part.first, part.last + 1}, file_offset});
        return body.copy(part.last - part.first + 1, [&](std::span<const char> piece) -> Result<void> {
            if (auto ok = out.write(piece); !ok) {
                return ok;
            }
            file_offset += piece.size();
            progress(piece.size());
            return {};
        });
    };

    std::size_t per_request = ranges_per_request;
    std::size_t first = 0;
    while (first < ranges.size()) {
        const std::vector<ByteRange> batch(ranges.begin() + static_cast<std::ptrdiff_t>(first),
            ranges.begin() + static_cast<std::ptrdiff_t>(std::min(ranges.size(), first + per_request)));
        // The batch is never empty here, since first is below ranges.size(), so both iterators can
        // be dereferenced.
        asked = ByteRange{std::min_element(batch.begin(), batch.end(), [](const ByteRange& a, const ByteRange& b) {
            return a.begin < b.begin;
        })->begin,
            std::max_element(batch.begin(), batch.end(), [](const ByteRange& a, const ByteRange& b) {
                return a.end < b.end;
            })->end};
        auto reply = client.get(url, HttpHeaders{{"Range", range_header(batch)}, {"If-Range", validator}});
        if (!reply) {
            return fail(reply.error());
        }
        if (reply->status() == 200 && batch.size() > 1) {
            // A server may limit the ranges of one request (nginx's max_ranges) and then sends
            // the whole package instead; it is then asked for one range at a time.
            per_request = 1;
            // `first` has not moved, so the same ranges are asked for again, now singly, and so
            // are all that follow. A 200 to a single range fails at the next check, which is how a
            // replaced package ends the fetch.
            continue;
        }
        if (reply->status() != 206) {
            return fail("The server did not answer the range request with 206.");
        }
        const std::size_t stored_before = stored.size();
        BodyStream body(*reply);
        // Servers may answer several ranges with a plain single-part 206, for example after
        // merging them, so the reply's type decides how it is read, not the size of the batch.
        if (const auto boundary = multipart_boundary(reply->header("Content-Type").value_or(""))) {
            const std::string delimiter = "--" + *boundary;
            for (;;) {
                auto line = body.line();
                if (!line) {
                    return fail(line.error());
                }
                // A body that ends without the closing delimiter also leaves the loop; ranges that
                // did not arrive are caught by the coverage check below.
                if (!*line || **line == delimiter + "--") {
                    break;
                }
                if (**line != delimiter) {
                    continue; // the preamble, or the line break after a part's data
                }
                std::optional<ContentRange> part;
                for (;;) {
                    auto header = body.line();
                    if (!header) {
                        return fail(header.error());
                    }
                    // The empty line ends the part's headers and leaves the stream on its first
                    // data byte.
                    if (!*header || (*header)->empty()) {
                        break;
                    }
                    const std::size_t colon = (*header)->find(':');
                    if (colon != std::string::npos
                        && equals_ignoring_ascii_case(
                            trim_unicode(std::string_view(**header).substr(0, colon)), "Content-Range")) {
                        part = parse_content_range(std::string_view(**header).substr(colon + 1));
                    }
                }
                if (!part) {
                    return fail("A part of the multipart reply has no usable Content-Range.");
                }
                // The data's length comes from Content-Range, not from a search for the delimiter,
                // so package bytes that look like a boundary do no harm.
                if (auto ok = store(*part, body); !ok) {
                    return fail(ok.error());
                }
            }
        } else {
            const auto part = parse_content_range(reply->header("Content-Range").value_or(""));
            if (!part) {
                return fail("The reply's Content-Range is unusable.");
            }
            if (auto ok = store(*part, body); !ok) {
                return fail(ok.error());
            }
        }
        // Every range asked for must lie inside one part received for it.
        for (const ByteRange& want : batch) {
            // Only parts from this reply count, and a range split over two adjoining parts is
            // refused even if together they cover it.
            const bool covered = std::any_of(stored.begin() + static_cast<std::ptrdiff_t>(stored_before),
                stored.end(), [&](const StoredRange& got) {
                    return got.range.begin <= want.begin && want.end <= got.range.end;
                });
            if (!covered) {
                return fail("The reply does not cover the ranges asked for.");
            }
        }
        first += batch.size();
    }
    return stored;
}

} // namespace slv
