/*
 * Works out which byte ranges of a package to request and what they add up to. Sorted header
 * offsets give each entry's span; spans of entries that cannot be reused are cut at the part
 * already held, then joined. The cost estimate runs this same plan, with a record made from the
 * installed archive's entries deciding reuse.
 */
#include "install/delta_plan.h"

#include <algorithm>
#include <numeric>

#include "install/zip_format.h"

namespace slv {

std::vector<ByteRange> entry_spans(const std::vector<ZipEntry>& entries, std::uint64_t directory_start)
{
    // Indices are sorted, not entries, so each span returns to its entry's own place: offsets 500,
    // 0, 200 with the directory at 900 give [500,900), [0,200), [200,500).
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return entries[a].local_header_offset < entries[b].local_header_offset;
    });
    std::vector<ByteRange> spans(entries.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::uint64_t begin = entries[order[k]].local_header_offset;
        const std::uint64_t end
            = k + 1 < order.size() ? entries[order[k + 1]].local_header_offset : directory_start;
        // An offset past the directory gets an empty span; an end before begin would make size()
        // wrap.
        spans[order[k]] = ByteRange{begin, std::max(begin, end)};
    }
    return spans;
}

std::vector<ByteRange> join_ranges(std::vector<ByteRange> ranges, std::uint64_t gap)
{
    std::erase_if(ranges, [](const ByteRange& r) { return r.size() == 0; });
    std::sort(ranges.begin(), ranges.end(),
        [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    std::vector<ByteRange> joined;
    for (const ByteRange& r : ranges) {
        // A distance of exactly `gap` still joins: with 16384, [0,100) takes in a range starting
        // at 16484 but not one at 16485.
        if (!joined.empty() && r.begin <= joined.back().end + gap) {
            joined.back().end = std::max(joined.back().end, r.end);
        } else {
            joined.push_back(r);
        }
    }
    return joined;
}

DeltaPlan plan_delta(const std::vector<ZipEntry>& entries, std::uint64_t directory_start, std::uint64_t held_from,
    const std::function<bool(const ZipEntry&)>& reusable)
{
    DeltaPlan plan;
    plan.fetch.resize(entries.size(), false);
    const std::vector<ByteRange> spans = entry_spans(entries, directory_start);
    std::vector<ByteRange> wanted;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& entry = entries[i];
        if (entry.is_directory() || reusable(entry)) {
            continue;
        }
        plan.fetch[i] = true;
        plan.unpacked_bytes = saturating_add(plan.unpacked_bytes, entry.uncompressed_size);
        // With held_from 1000, [900,1200) is cut to [900,1000) and [1100,1300) becomes the empty
        // [1100,1100), which join_ranges drops; that entry still counts as fetched.
        wanted.push_back(ByteRange{spans[i].begin, std::min(spans[i].end, std::max(spans[i].begin, held_from))});
    }
    plan.ranges = join_ranges(std::move(wanted), range_join_gap);
    for (const ByteRange& r : plan.ranges) {
        // Summed after joining, so the bytes in bridged gaps count too.
        plan.fetch_bytes += r.size();
    }
    return plan;
}

bool matches_record(const ZipEntry& entry, const InstallRecord& record)
{
    using namespace zip_format;
    if (entry.is_encrypted()
        || (entry.method != method_stored && entry.method != method_deflate && entry.method != method_bzip2
            && entry.method != method_zstd)) {
        return false;
    }
    const auto it = record.files.find(record_key(entry.name));
    return it != record.files.end() && it->second.crc32 == entry.crc32
        && it->second.size == entry.uncompressed_size;
}

UpdateCost update_cost(const ZipArchive& installed, const ZipArchive& published, std::uint64_t published_size)
{
    const InstallRecord record = make_install_record({}, installed.entries());
    // The inner min stops the subtraction at 0 for a package smaller than the request. The outer
    // one reaches back to a larger directory: size 1000000 gives 737856, but a directory at 700000
    // makes it 700000.
    const std::uint64_t end_start = std::min(
        published_size - std::min(published_size, package_end_request_bytes), published.directory_start());
    const DeltaPlan plan = plan_delta(published.entries(), published.directory_start(), end_start,
        [&](const ZipEntry& entry) { return matches_record(entry, record); });
    UpdateCost cost;
    cost.package_size = published_size;
    cost.directory_bytes = published_size - end_start;
    cost.entry_bytes = plan.fetch_bytes;
    cost.entries = published.entry_count();
    cost.fetched_entries = static_cast<std::size_t>(std::count(plan.fetch.begin(), plan.fetch.end(), true));
    return cost;
}

} // namespace slv
