// Which bytes of a new package a player must fetch, given what is already installed: every entry
// that cannot be reused is fetched as the span it occupies in the package, and spans close to
// each other are joined so that a few large range requests replace many small ones. Pure
// computation; the update and the maintainers' tool share it so both count the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "install/install_record.h"
#include "install/zip_reader.h"

namespace slv {

// Bytes [begin, end) of a package.
struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;

    [[nodiscard]] std::uint64_t size() const { return end - begin; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// a + b, or the largest value when the sum does not fit: sizes from a package's directory are
// the package's say-so, and a sum that wrapped round would pass any free-space check.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Ranges closer than this are fetched as one: a range costs a header line in a multipart reply
// and a little server work, so a short stretch of unneeded bytes is cheaper than a new range.
inline constexpr std::uint64_t range_join_gap = std::uint64_t{16} * 1024;

// An update first asks for this much of the package's end: enough for the end records with the
// longest comment and for the central directory of a package of a few thousand entries, so that
// one request usually does.
inline constexpr std::uint64_t package_end_request_bytes = std::uint64_t{256} * 1024;

// The span of each entry (same order as `entries`): from its local header to the next local
// header in offset order, or to the central directory. It takes in the local name, the extra
// field and a data descriptor without knowing their lengths, whatever order the central
// directory lists the entries in.
[[nodiscard]] std::vector<ByteRange> entry_spans(
    const std::vector<ZipEntry>& entries, std::uint64_t directory_start);

// Sorted, with overlapping, touching and nearer-than-`gap` ranges joined.
[[nodiscard]] std::vector<ByteRange> join_ranges(std::vector<ByteRange> ranges, std::uint64_t gap);

struct DeltaPlan {
    std::vector<bool> fetch; // per entry: fetched (true) or reused from the installed game
    std::vector<ByteRange> ranges; // what to request, joined
    std::uint64_t fetch_bytes = 0; // their total
    std::uint64_t unpacked_bytes = 0; // the uncompressed size of the fetched entries
};

// An entry is reused when `reusable` says so; directory entries are never fetched (they carry no
// data and are made as folders). Bytes from `held_from` on arrived with the package's end and
// are not asked for again.
[[nodiscard]] DeltaPlan plan_delta(const std::vector<ZipEntry>& entries, std::uint64_t directory_start,
    std::uint64_t held_from, const std::function<bool(const ZipEntry&)>& reusable);

// Whether the entry's recorded file matches it by name, CRC-32 and size, and the reader could
// unpack it (not encrypted, a known method), so that the full install would have given the same
// bytes.
[[nodiscard]] bool matches_record(const ZipEntry& entry, const InstallRecord& record);

// What an update by difference costs a player who has `installed` to reach `published`, as the
// launcher fetches it: the package's end (with its central directory), then the changed spans.
struct UpdateCost {
    std::uint64_t package_size = 0;
    std::uint64_t directory_bytes = 0;
    std::uint64_t entry_bytes = 0;
    std::size_t entries = 0;
    std::size_t fetched_entries = 0;

    [[nodiscard]] std::uint64_t total() const { return directory_bytes + entry_bytes; }
};

[[nodiscard]] UpdateCost update_cost(
    const ZipArchive& installed, const ZipArchive& published, std::uint64_t published_size);

} // namespace slv
