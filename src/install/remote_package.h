// The game package read in pieces from the update server with HTTP range requests: first its
// end (the end records and the central directory), then the spans of chosen entries. What
// arrives is held as pieces of the package at their own positions, and read back through the
// same ZIP reader as a downloaded package, so the same checks apply to every byte. Every request
// after the first carries If-Range, so a package replaced on the server meanwhile answers with
// 200 and the pieces never mix two packages. One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "install/delta_plan.h"
#include "install/file_io.h"
#include "install/zip_reader.h"
#include "net/http_client.h"

namespace slv {

// The package's end as fetched: its length, its validator and its bytes from the start of the
// central directory (or from package_end_request_bytes before the end, when that reaches
// further back) to the end.
struct RemoteDirectory {
    std::uint64_t package_size = 0;
    std::string validator; // strong ETag, else Last-Modified; empty when the server sent neither
    std::uint64_t tail_start = 0;
    std::string tail;
};

// The validator of a reply: a strong ETag, else Last-Modified, else empty. Weak ETags cannot be
// used in If-Range.
[[nodiscard]] std::string reply_validator(const HttpReply& reply);

// "bytes FIRST-LAST/TOTAL" of a 206 reply.
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;
};
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

// Fetches the package's end. Fails (for the caller to fall back to a whole download) when the
// server answers a range request with anything but 206, sends no validator, or the end records
// cannot be read.
[[nodiscard]] Result<RemoteDirectory> fetch_remote_directory(
    LauncherHttpClient& client, const std::string& url);

// Where a fetched range of the package lies in the file that holds the fetched bytes.
struct StoredRange {
    ByteRange range;
    std::uint64_t file_offset = 0;
};

// The package as far as it is known: the directory's bytes in memory and fetched ranges in a
// file. Bytes nobody fetched read as the end of the data (a short read), so an entry whose span
// was not fetched cannot be opened, and the reader's overlap check still sees every entry.
[[nodiscard]] std::unique_ptr<ZipSource> partial_package_source(
    std::shared_ptr<const RemoteDirectory> directory, std::unique_ptr<ZipSource> fetched_file,
    std::vector<StoredRange> fetched);

// Fetches `ranges` (sorted, disjoint) in requests of several ranges each, appending their bytes
// to `out` and calling `progress` with the number of bytes after each piece of at most 8192.
// Fails when a reply is not a 206 covering what was asked.
[[nodiscard]] Result<std::vector<StoredRange>> fetch_ranges(LauncherHttpClient& client,
    const std::string& url, const std::string& validator, const std::vector<ByteRange>& ranges,
    OutputFile& out, const std::function<void(std::size_t)>& progress);

} // namespace slv
