// Shared pieces of the extraction and download benchmarks: the generated game package (one large
// incompressible entry and many small files, as the real package has), child processes measured
// for wall time and peak memory, and folder housekeeping. Linux only, like the benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/events.h"
#include "install/zip_writer.h"

namespace slv::bench {

struct PackageShape {
    std::uint64_t big_entry_bytes = 945ull * 1000 * 1000;
    int small_files = 1000;
};

struct PackageFacts {
    std::uint64_t file_bytes = 0;
    std::uint64_t content_bytes = 0;
    int entries = 0;
};

// Writes the package; the big entry is random, the small files are text-like. Exits on failure.
PackageFacts write_package(const std::filesystem::path& path, ZipMethod method, const PackageShape& shape);

struct ChildRun {
    double seconds = 0;
    double peak_rss_mb = 0;
    int exit_code = -1;
};

// Runs a program (searched in PATH) under GNU time and waits for it, measuring its wall time and
// its peak resident memory. Exits with a clear message when a program cannot be started.
ChildRun run_child(const std::vector<std::string>& argv);

// This program's own path, to run a part of it as a child whose memory is measured alone.
std::string self_path();

// A fresh folder under the system's temporary folder.
std::filesystem::path make_temp_folder(const std::string& prefix);

// Flushes written data so that one run's write-back does not land in the next run's time.
void settle_disk();

// Total size and count of the regular files below `folder`.
std::pair<std::uint64_t, int> tree_size(const std::filesystem::path& folder);

// The best time and the largest peak memory of several runs of one side.
struct Best {
    double seconds = 1e300;
    double rss = 0;
    void add(const ChildRun& run)
    {
        seconds = std::min(seconds, run.seconds);
        rss = std::max(rss, run.peak_rss_mb);
    }
};

// Reads "--big-mb N", "--small-files N" and "--runs N" from argv[1] on; prints `usage` and
// returns false on anything else.
bool read_package_options(int argc, char** argv, const char* usage, PackageShape& shape, int& runs);

// The window's stand-in for a download run in a child: counts the events it is sent.
class CountingWindow : public EventSink {
public:
    void emit(std::string_view /*event*/, const Json& /*payload*/) override { ++m_events; }
    [[nodiscard]] long events() const { return m_events; }

private:
    long m_events = 0;
};

} // namespace slv::bench
