// Extraction benchmark: unpacks a generated package of about 1 GB (one 945 MB incompressible
// entry and about a thousand small files), stored and deflate, with extract_game_package and
// with `bsdtar -xf`, each into a fresh folder, and prints both times, their ratio and both peak
// memory figures. Each extraction runs as a child process so that its memory is measured alone.
//
//     extract_bench [--big-mb N] [--small-files N] [--runs N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/extract_package.h"
#include "install/game_package.h"

namespace fs = std::filesystem;
using namespace slv;

namespace {

// Runs in the child process. Its return value becomes the exit code the parent checks, and the
// error text goes to stderr to keep the table on stdout intact.
int extract_child(const char* package, const char* game_dir)
{
    auto result = extract_game_package(package, game_dir);
    if (!result) {
        std::fprintf(stderr, "extract_game_package: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to be tested before the options are read, since read_package_options rejects "--extract"
    // as unknown.
    if (argc == 4 && std::strcmp(argv[1], "--extract") == 0) {
        return extract_child(argv[2], argv[3]);
    }
    bench::PackageShape shape;
    int runs = 3;
    if (!bench::read_package_options(
            argc, argv, "extract_bench [--big-mb N] [--small-files N] [--runs N]", shape, runs)) {
        return 2;
    }

    const fs::path work = bench::make_temp_folder("slv-extract-bench");
    const std::string self = bench::self_path();
    int failures = 0;
    std::printf("%-8s %10s %10s %8s %8s %14s %14s\n", "method", "size MB", "ours s", "bsdtar s", "ratio",
        "ours peak MB", "bsdtar peak MB");
    // One package is generated per method and used for all its runs. It is deleted before the next
    // is written, so the disk holds one package at a time.
    for (const ZipMethod method : {ZipMethod::stored, ZipMethod::deflate}) {
        const char* label = method == ZipMethod::stored ? "stored" : "deflate";
        const fs::path package = work / (std::string(label) + ".zip");
        const bench::PackageFacts facts = bench::write_package(package, method, shape);
        bench::Best ours;
        bench::Best reference;
        for (int run = 0; run < runs; ++run) {
            const fs::path ours_dir = work / "ours" / "Game Files";
            const fs::path tar_dir = work / "bsdtar";
            fs::remove_all(work / "ours");
            fs::remove_all(tar_dir);
            // bsdtar changes into the folder given with -C and needs it to exist. Our folder is
            // only removed, so creating it falls within our measured time.
            fs::create_directories(tar_dir);
            bench::settle_disk();
            const bench::ChildRun a
                = bench::run_child({self, "--extract", package.string(), ours_dir.string()});
            bench::settle_disk();
            const bench::ChildRun b
                = bench::run_child({"bsdtar", "-xf", package.string(), "-C", tar_dir.string()});
            const auto ours_tree = bench::tree_size(ours_dir);
            const auto tar_tree = bench::tree_size(tar_dir);
            // A run counts as good only if both programs succeed, both trees have the same bytes
            // and file count, and the bytes match what was packed. Equal bytes in 1000 and 1001
            // files still fail. Sizes are compared, not contents.
            if (a.exit_code != 0 || b.exit_code != 0 || ours_tree != tar_tree
                || ours_tree.first != facts.content_bytes) {
                std::fprintf(stderr,
                    "%s run %d: exit %d/%d, ours %llu bytes in %d files, bsdtar %llu in %d\n", label, run,
                    a.exit_code, b.exit_code, static_cast<unsigned long long>(ours_tree.first),
                    ours_tree.second, static_cast<unsigned long long>(tar_tree.first), tar_tree.second);
                ++failures;
            }
            // Time and peak are kept independently: runs of 4.0 s with 12 MB and 3.8 s with 14 MB
            // give 3.8 s and 14 MB, figures that no single run had.
            ours.add(a);
            reference.add(b);
        }
        // The ratio is our time over bsdtar's, so 2.5 s against 2.0 s prints 1.25 and a value
        // below 1 means ours was faster.
        std::printf("%-8s %10.0f %10.3f %8.3f %8.2f %14.1f %14.1f\n", label,
            static_cast<double>(facts.file_bytes) / 1e6, ours.seconds, reference.seconds,
            ours.seconds / reference.seconds, ours.rss, reference.rss);
        // Shows the finished row before the next package is generated, even when stdout is a pipe
        // and thus buffered.
        std::fflush(stdout);
        fs::remove(package);
    }
    fs::remove_all(work);
    std::printf("(best time of %d runs each; %d small files; goals: ratio <= 1.25, ours peak <= 16 MB)\n",
        runs, shape.small_files);
    return failures == 0 ? 0 : 1;
}
