// Update benchmark: a player who has one version installed updates to the next, in which 1 % of
// the entries changed, from a real nginx with the update server's rules. Prints the bytes and
// time of our update beside a full download plus extraction of the new package (curl and
// bsdtar, and our own whole install), in one run. Each side runs as a child process.
//
//     delta_bench [--mb N] [--entries N] [--changed PERCENT]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "bench/extract_package.h"
#include "install/package_update.h"
#include "install/zip_writer.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

namespace fs = std::filesystem;
using namespace slv;

namespace {

// Drops every event, so the update can run in a child process that has no window to report to.
class QuietWindow : public EventSink {
public:
    void emit(std::string_view /*event*/, const Json& /*payload*/) override { }
};

// The launcher's side, run as a child: update_host, CA file, launcher folder, data folder.
int update_child(char** argv)
{
    DeploymentSettings settings;
    settings.update_host = argv[0];
    settings.extra_ca_file = argv[1];
    const LauncherFolders folders(argv[2], fs::path(argv[3]), fs::temp_directory_path());
    QuietWindow window;
    GameFolderGate gate;
    // The outcome has two layers: it may be empty, or hold a result that is itself an error. The
    // message is read only when the outer layer is there. Either case ends in exit code 1, by
    // which the parent counts a failure.
    auto outcome = download_gta_sa(settings, folders, window, gate);
    if (!outcome || !*outcome) {
        std::fprintf(stderr, "download_gta_sa: %s\n", outcome ? outcome->error().c_str() : "no result");
        return 1;
    }
    return 0;
}

// `entries` files of equal size that do not compress; the first `changed` of every hundred take
// other bytes in the second version.
void write_version(const fs::path& path, std::uint64_t total_bytes, int entries, int changed, bool second)
{
    auto writer = ZipWriter::create_file(path);
    if (!writer) {
        std::fprintf(stderr, "%s\n", writer.error().c_str());
        std::exit(1);
    }
    // Whole division drops the remainder: 1000 MB over 1000 entries is 1,000,000 bytes each, while
    // over 3 entries the total falls one byte short. `entries` must be above zero.
    const std::uint64_t size = total_bytes / static_cast<std::uint64_t>(entries);
    ZipEntryOptions stored;
    // Stored without compression, so the package is about as large as the total asked for.
    stored.method = ZipMethod::stored;
    for (int i = 0; i < entries; ++i) {
        // With 1000 entries and `changed` 1, entries 0, 100, 200 and so on to 900 differ: 10
        // entries, or 1 %. The share is exact only when `entries` is a multiple of 100.
        const bool differs = second && i % 100 < changed;
        // The start value depends only on the entry's index and whether it differs, so an
        // unchanged entry gets the same bytes in both versions. The added 1 or 7 also keeps entry
        // 0 from starting at zero, a state the shifts below could never leave.
        std::uint64_t x
            = static_cast<std::uint64_t>(i) * std::uint64_t{0x9E3779B97F4A7C15} + (differs ? 7u : 1u);
        // Holds `x` by reference, so a further call for the same entry carries on the sequence
        // instead of repeating it.
        auto fill = [&x](std::span<char> out) {
            for (char& c : out) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = static_cast<char>(x);
            }
        };
        if (auto ok = writer->add_generated("data/file" + std::to_string(i) + ".bin", size, fill, stored);
            !ok) {
            std::fprintf(stderr, "%s\n", ok.error().c_str());
            std::exit(1);
        }
    }
    if (auto ok = writer->finish(); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().c_str());
        std::exit(1);
    }
}

// Bytes nginx sent for the package since line `from` of its access log.
std::uint64_t package_bytes_sent(const test::NginxServer& nginx, std::size_t& from)
{
    // Reads the whole log again each time. `from` goes in as the number of lines already counted
    // and comes out as the number now present, so every call covers just the requests made since
    // the one before.
    std::istringstream log(nginx.access_log());
    std::string protocol;
    std::string target;
    int status = 0;
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    std::size_t line = 0;
    while (log >> protocol >> target >> status >> bytes) {
        // Every line advances the count, also those for other files. Matching the start of the
        // target lets a query such as "?ts=1" through.
        if (line++ >= from && target.starts_with("/PC-Update1.5/gtasa.zip")) {
            total += bytes;
        }
    }
    from = line;
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    // The program starts itself again for each update. Six arguments are the program, "--update"
    // and the four values, and `argv + 2` makes the host the child's element 0. This comes before
    // the option loop, which would reject "--update".
    if (argc == 6 && std::strcmp(argv[1], "--update") == 0) {
        return update_child(argv + 2);
    }
    std::uint64_t megabytes = 1000;
    int entries = 1000;
    int changed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (option == "--mb") {
            megabytes = static_cast<std::uint64_t>(value);
        } else if (option == "--entries") {
            entries = static_cast<int>(value);
        } else if (option == "--changed") {
            changed = static_cast<int>(value);
        } else {
            std::fprintf(stderr, "usage: delta_bench [--mb N] [--entries N] [--changed PERCENT]\n");
            return 2;
        }
    }

    const fs::path work = bench::make_temp_folder("slv-delta-bench");
    const std::string ca = test::test_pki().ca_file().string();
    const std::string self = bench::self_path();
    test::NginxServer nginx;
    const fs::path published = nginx.root() / "PC-Update1.5";
    fs::create_directories(published);
    // Megabytes are decimal here, as in the printed table.
    write_version(published / "gtasa.zip", megabytes * 1000 * 1000, entries, changed, false);
    test::write_file(published / "version_gta.txt", "1\n");

    const fs::path launcher = work / "launcher";
    const fs::path data = work / "appdata";
    fs::create_directories(launcher);
    // `settle_disk` runs before the child starts, so its time is not part of the measured seconds.
    auto update = [&](const fs::path& folder, const fs::path& data_folder) {
        bench::settle_disk();
        return bench::run_child({self, "--update", nginx.host(), ca, folder.string(), data_folder.string()});
    };
    // Shared by all the calls that count bytes. Each measured run must be followed by its own call
    // before the next run begins, or their bytes would be added together.
    std::size_t log_line = 0;
    int failures = 0;
    // Installs the first version as the starting point. Its time is not reported, and the call
    // below only moves the log position past its requests.
    if (update(launcher, data).exit_code != 0) {
        ++failures;
    }
    (void)package_bytes_sent(nginx, log_line);

    // The next version, published the way a community does: the package first, then the version.
    write_version(work / "next.zip", megabytes * 1000 * 1000, entries, changed, true);
    fs::rename(work / "next.zip", published / "gtasa.zip");
    test::write_file(published / "version_gta.txt", "2\n");
    const std::uint64_t package_size = fs::file_size(published / "gtasa.zip");

    // The same launcher and data folders as the first install, so the child finds the earlier
    // version in place and can fetch just what changed.
    const bench::ChildRun ours = update(launcher, data);
    const std::uint64_t ours_bytes = package_bytes_sent(nginx, log_line);

    const fs::path fresh = work / "fresh";
    fs::create_directories(fresh);
    // Both folders are new to this run, so nothing from the earlier install can be reused and the
    // whole package is fetched.
    const bench::ChildRun whole = update(fresh, work / "fresh-appdata");
    const std::uint64_t whole_bytes = package_bytes_sent(nginx, log_line);

    const fs::path curl_dir = work / "curl";
    fs::create_directories(curl_dir / "Game Files");
    bench::settle_disk();
    // "--fail" turns an HTTP error into a nonzero exit code, which the check below relies on;
    // otherwise an error page could be saved as the package.
    const bench::ChildRun fetch = bench::run_child({"curl", "-sS", "--fail", "--http2", "--cacert", ca, "-o",
        (curl_dir / "gtasa.zip").string(), "https://" + nginx.host() + "/PC-Update1.5/gtasa.zip?ts=1"});
    const bench::ChildRun unpack = bench::run_child(
        {"bsdtar", "-xf", (curl_dir / "gtasa.zip").string(), "-C", (curl_dir / "Game Files").string()});
    const std::uint64_t curl_bytes = package_bytes_sent(nginx, log_line);
    // Download and extraction run one after the other, so the reference is their sum.
    const double reference_seconds = fetch.seconds + unpack.seconds;

    // The tree unpacked by bsdtar is the yardstick for both of our installs. This has to happen
    // before the work folder is removed.
    if (ours.exit_code != 0 || whole.exit_code != 0 || fetch.exit_code != 0 || unpack.exit_code != 0
        || bench::tree_size(launcher / "Game Files") != bench::tree_size(curl_dir / "Game Files")
        || bench::tree_size(fresh / "Game Files") != bench::tree_size(curl_dir / "Game Files")) {
        std::fprintf(stderr, "an update failed or the folders differ\n");
        ++failures;
    }
    nginx.stop();
    fs::remove_all(work);

    const auto mb = [](std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; };
    std::printf("package %.0f MB, %d entries, %d %% of them changed; nginx HTTP/2 on 127.0.0.1\n",
        mb(package_size), entries, changed);
    std::printf("%-34s %12s %10s %10s %12s\n", "", "fetched MB", "share", "time s", "time share");
    // Shares are relative to the second package and to the curl and bsdtar time: 10 MB fetched of
    // 1000 MB prints 1.00%, and 3 s against 40 s prints 7.5%.
    std::printf("%-34s %12.1f %9.2f%% %10.3f %11.1f%%\n", "our update (changed entries)", mb(ours_bytes),
        100.0 * mb(ours_bytes) / mb(package_size), ours.seconds, 100.0 * ours.seconds / reference_seconds);
    std::printf("%-34s %12.1f %9.2f%% %10.3f %11.1f%%\n", "our whole install", mb(whole_bytes),
        100.0 * mb(whole_bytes) / mb(package_size), whole.seconds, 100.0 * whole.seconds / reference_seconds);
    std::printf("%-34s %12.1f %9.2f%% %10.3f %11.1f%%\n", "curl + bsdtar (whole package)", mb(curl_bytes),
        100.0 * mb(curl_bytes) / mb(package_size), reference_seconds, 100.0);
    std::printf("(goal: our update fetches <= 3 %% of the package in <= 10 %% of the time of a full download "
                "plus extraction)\n");
    // The table is printed even after a failure, so a script must go by the exit code. Missing the
    // goal printed above does not change that code.
    return failures == 0 ? 0 : 1;
}
