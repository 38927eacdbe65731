// Game folder validation benchmark: builds a realistic game folder (about 3,000 files in about 150
// folders, with CustomSAA2, a ModLoader pack of a few hundred files, CLEO scripts and ASI plugins,
// sizes made with sparse files) and prints the time of one validate_game_folder beside `du -sb`
// and `find -printf '%s'` over the same tree, warm cache, each run as a child process and the
// best of several runs; then our time in process and the CPU share of the folder watch, which
// validates once every six seconds.
//
//     validate_bench [--runs N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/extract_package.h"
#include "validate/folder_policy.h"
#include "validate/folder_size.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace slv;

namespace {

constexpr double watch_interval_seconds = 6.0;

void sized_file(const fs::path& path, std::uintmax_t size)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

struct Tree {
    int files = 0;
    int folders = 0;
};

Tree count_tree(const fs::path& root)
{
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        entry.is_directory() ? ++tree.folders : ++tree.files;
    }
    return tree;
}

// A game folder the rules accept.
void build_game_folder(const fs::path& game)
{
    std::uint64_t custom = 0;
    for (int folder = 0; folder < 4; ++folder) {
        for (int i = 0; i < 10; ++i) {
            const std::uint64_t size = 200000 + static_cast<std::uint64_t>(folder * 1000 + i);
            sized_file(game / "CustomSAA2" / ("part" + std::to_string(folder))
                    / ("tex" + std::to_string(i) + ".txd"),
                size);
            custom += size;
        }
    }
    sized_file(game / "CustomSAA2" / "rest.dat", 10469934 - custom);
    for (int folder = 0; folder < 20; ++folder) {
        for (int i = 0; i < 15; ++i) {
            sized_file(game / "modloader" / "SLV Mod" / ("group" + std::to_string(folder))
                    / ("model" + std::to_string(i) + ".dff"),
                4096 + static_cast<std::uint64_t>(i * 37));
        }
    }
    for (const char* mod : {"HD Roads", "Skins"}) {
        for (int i = 0; i < 30; ++i) {
            sized_file(game / "modloader" / mod / ("file" + std::to_string(i) + ".txd"), 65536);
        }
    }
    sized_file(game / "modloader" / "modloader.ini", 640);
    for (const auto& [name, size] : std::vector<std::pair<const char*, std::uint64_t>>{{"cleo/sun.cs", 17567},
             {"cleo/MemFix.cs", 18}, {"cleo/SkyBoX.cs", 19004}, {"cleo/Timecyc.cs", 17811},
             {"cleo/inifiles.cleo", 4608}, {"cleo/static_car_shadow.txt", 435}, {"cleo.asi", 140288},
             {"samp.asi", 1474560}, {"scripts/sampvoice.asi", 960000}, {"scripts/NoShadows.asi", 69632},
             {"scripts/discord.asi", 74752}, {"scripts/SilentPatchSA.asi", 282624}, {"anim/ped.ifp", 1433248},
             {"models/gta.img", 945043456}, {"data/pedstats.dat", 3604}, {"gta_sa.exe", 14383616},
             {"samp.exe", 389120}, {"samp.dll", 2236416}}) {
        sized_file(game / name, size);
    }
    // The bulk of a game folder, which the rules never enter.
    for (int folder = 0; folder < 128; ++folder) {
        const fs::path dir = game / (folder % 2 == 0 ? "models" : "audio") / ("set" + std::to_string(folder));
        for (int i = 0; i < 20; ++i) {
            sized_file(dir / ("item" + std::to_string(i) + ".bin"),
                1000 + static_cast<std::uint64_t>(folder * 20 + i));
        }
    }
}

int validate_child(const char* game, const char* figure)
{
    const std::uint64_t n = std::strtoull(figure, nullptr, 10);
    ModLoaderSizeCache cache([n]() -> Result<std::uint64_t> { return n; });
    auto outcome = validate_game_folder(game, cache);
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().c_str());
        return 1;
    }
    return 0;
}

// Wall time of one run of `argv` with its output thrown away.
double time_child(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0]);
        std::exit(1);
    }
    return seconds;
}

double best_of(int runs, const std::vector<std::string>& argv)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        best = std::min(best, time_child(argv));
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--validate") == 0) {
        return validate_child(argv[2], argv[3]);
    }
    int runs = 20;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::max(1, std::atoi(argv[2]));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: validate_bench [--runs N]\n");
        return 2;
    }

    const fs::path work = bench::make_temp_folder("slv-validate-bench");
    const fs::path game = work / "Game Files";
    build_game_folder(game);
    const Tree tree = count_tree(game);
    const auto pack = folder_total_size(game / "modloader" / "SLV Mod");
    const std::string figure = std::to_string(pack ? *pack : 0);
    ModLoaderSizeCache cache([n = pack ? *pack : 0]() -> Result<std::uint64_t> { return n; });
    if (auto outcome = validate_game_folder(game, cache); !outcome) {
        std::fprintf(stderr, "the generated folder is refused: %s\n", outcome.error().c_str());
        return 1;
    }

    // One untimed run of each warms the cache.
    const std::vector<std::string> ours = {bench::self_path(), "--validate", game.string(), figure};
    const std::vector<std::string> du = {"du", "-sb", game.string()};
    const std::vector<std::string> find = {"find", game.string(), "-printf", "%s\n"};
    for (const auto* command : {&ours, &du, &find}) {
        time_child(*command);
    }
    const double ours_s = best_of(runs, ours);
    const double du_s = best_of(runs, du);
    const double find_s = best_of(runs, find);

    const int in_process_runs = runs * 10;
    double in_process_best = 1e300;
    const std::clock_t cpu_start = std::clock();
    for (int i = 0; i < in_process_runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!validate_game_folder(game, cache)) {
            return 1;
        }
        in_process_best = std::min(
            in_process_best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double cpu_per_run
        = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / in_process_runs;

    // The launcher validates on a thread of its own process, so the in-process time is the one
    // to hold against du's; the child row adds the start-up of this program and its libraries.
    std::printf(
        "tree: %d files in %d folders, warm cache, best of %d runs\n", tree.files, tree.folders, runs);
    std::printf("%-44s %10s %8s\n", "", "ms", "vs du");
    std::printf("%-44s %10.2f %8.2f\n", "validate_game_folder, in process", in_process_best * 1e3,
        in_process_best / du_s);
    std::printf(
        "%-44s %10.2f %8.2f\n", "validate_game_folder, as a child process", ours_s * 1e3, ours_s / du_s);
    std::printf("%-44s %10.2f %8.2f\n", "du -sb", du_s * 1e3, 1.0);
    std::printf("%-44s %10.2f %8.2f\n", "find -printf '%s'", find_s * 1e3, find_s / du_s);
    std::printf("CPU per validation: %.3f ms; folder watch, one every %.0f s: %.4f%% of one core\n",
        cpu_per_run * 1e3, watch_interval_seconds, 100.0 * cpu_per_run / watch_interval_seconds);
    std::printf("(goals: in process <= 1.5x du -sb; well under 1%% of one core)\n");
    fs::remove_all(work);
    return 0;
}
