// What checking a signed release costs a player: the whole download_gta_sa of one package from
// a real nginx (HTTP/2), once as an unsigned deployment runs it and once with a release key (the
// manifest fetched and its signature checked, the package hashed as it streams), beside the
// reference tools doing the same work (curl, minisign -V, sha256sum, bsdtar). Each side runs as a
// child process; prints the best time and the peak memory of each, once over loopback at full
// speed and once at a player's line rate.
//
//     signed_download_bench [--big-mb N] [--small-files N] [--runs N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/release_tools.h"
#include "bench/extract_package.h"
#include "install/package_update.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"

namespace fs = std::filesystem;
using namespace slv;

namespace {

// One release serves both servers of the run (each on a port of its own), as a deployment that
// names its channel takes it from any of them.
constexpr std::string_view bench_channel = "bench.example/PC-Update1.5";

// The launcher's side, run as a child: update_host, CA file, launcher folder, data folder and the
// public key file ("-" for none).
int download_child(char** argv)
{
    DeploymentSettings settings;
    settings.update_host = argv[0];
    settings.extra_ca_file = argv[1];
    if (std::strcmp(argv[4], "-") != 0) {
        settings.release_public_key_file = argv[4];
        settings.release_channel = bench_channel;
    }
    const LauncherFolders folders(argv[2], fs::path(argv[3]), fs::temp_directory_path());
    bench::CountingWindow window;
    GameFolderGate gate;
    auto outcome = download_gta_sa(settings, folders, window, gate);
    if (!outcome || !*outcome) {
        std::fprintf(stderr, "download_gta_sa: %s\n", outcome ? outcome->error().c_str() : "no result");
        return 1;
    }
    return window.events() > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && std::strcmp(argv[1], "--download") == 0) {
        return download_child(argv + 2);
    }
    bench::PackageShape shape;
    int runs = 3;
    if (!bench::read_package_options(
            argc, argv, "signed_download_bench [--big-mb N] [--small-files N] [--runs N]", shape, runs)) {
        return 2;
    }

    const fs::path work = bench::make_temp_folder("slv-signed-download-bench");
    const fs::path published = work / "published";
    fs::create_directories(published);
    const bench::PackageFacts facts = bench::write_package(published / "gtasa.zip", ZipMethod::deflate, shape);
    test::write_file(published / "samp.dll", "MZ" + std::string(2199550, 'x'));
    test::write_file(published / "version_gta.txt", "bench-1\n");
    const MinisignKeyFiles keys = make_minisign_key_pair().value();
    test::write_file(work / "release.pub", keys.public_key);
    const std::string manifest = release_manifest_text(
        describe_release(published / "gtasa.zip", published / "samp.dll", "bench-1", 1, std::string(bench_channel))
            .value());
    test::write_file(published / "release.json", manifest);
    test::write_file(published / "release.json.minisig",
        minisign_sign(parse_minisign_secret_key(keys.secret_key).value(), manifest, "bench"));
    const std::string ca = test::test_pki().ca_file().string();
    const std::string self = bench::self_path();

    struct Figures {
        bench::Best unsigned_run;
        bench::Best signed_run;
        bench::Best reference_plain;
        bench::Best reference_checked;
    };
    int failures = 0;
    auto measure = [&](test::NginxServer& nginx) {
        for (const auto& file : fs::directory_iterator(published)) {
            fs::create_hard_link(file.path(), nginx.root() / "PC-Update1.5" / file.path().filename());
        }
        const std::string url = "https://" + nginx.host() + "/PC-Update1.5/";
        Figures figures;
        for (int run = 0; run < runs; ++run) {
            // Each run takes the two turns in the other order, so whatever the first of a pair
            // leaves to the second (the disk writing back, a warm cache) falls on both alike.
            const bool key_first = run % 2 == 1;
            for (const bool with_key : {key_first, !key_first}) {
                const fs::path launcher = work / "launcher";
                const fs::path data = work / "appdata";
                fs::remove_all(launcher);
                fs::remove_all(data);
                fs::create_directories(launcher);
                bench::settle_disk();
                const bench::ChildRun r = bench::run_child({self, "--download", nginx.host(), ca, launcher.string(),
                    data.string(), with_key ? (work / "release.pub").string() : std::string("-")});
                if (r.exit_code != 0 || bench::tree_size(launcher / "Game Files").first != facts.content_bytes) {
                    std::fprintf(stderr, "run %d (%s): exit %d\n", run, with_key ? "signed" : "unsigned", r.exit_code);
                    ++failures;
                }
                (with_key ? figures.signed_run : figures.unsigned_run).add(r);
            }
            // The reference: curl and bsdtar, and with the checks the same tools would make.
            for (const bool checked : {false, true}) {
                const fs::path dir = work / "reference";
                fs::remove_all(dir);
                fs::create_directories(dir / "Game Files");
                bench::settle_disk();
                double seconds = 0;
                double rss = 0;
                int exit_code = 0;
                auto step = [&](const std::vector<std::string>& command) {
                    const bench::ChildRun r = bench::run_child(command);
                    seconds += r.seconds;
                    rss = std::max(rss, r.peak_rss_mb);
                    exit_code = exit_code != 0 ? exit_code : r.exit_code;
                };
                if (checked) {
                    for (const char* file : {"release.json", "release.json.minisig"}) {
                        step({"curl", "-sS", "--fail", "--http2", "--cacert", ca, "-o", (dir / file).string(),
                            url + file});
                    }
                    step({"minisign", "-Vqm", (dir / "release.json").string(), "-p", (work / "release.pub").string()});
                }
                step({"curl", "-sS", "--fail", "--http2", "--cacert", ca, "-o", (dir / "gtasa.zip").string(),
                    url + "gtasa.zip?ts=1"});
                if (checked) {
                    step({"sha256sum", (dir / "gtasa.zip").string()});
                }
                step({"bsdtar", "-xf", (dir / "gtasa.zip").string(), "-C", (dir / "Game Files").string()});
                (checked ? figures.reference_checked : figures.reference_plain).add(bench::ChildRun{seconds, rss, exit_code});
                failures += exit_code != 0 ? 1 : 0;
            }
        }
        return figures;
    };
    auto print = [&](const char* title, const Figures& f) {
        std::printf("%-40s %10s %10s %14s\n", title, "size MB", "best s", "peak MB");
        const double mb = static_cast<double>(facts.file_bytes) / 1e6;
        std::printf("%-40s %10.0f %10.3f %14.1f\n", "launcher, unsigned", mb, f.unsigned_run.seconds, f.unsigned_run.rss);
        std::printf("%-40s %10.0f %10.3f %14.1f\n", "launcher, signed release", mb, f.signed_run.seconds, f.signed_run.rss);
        std::printf("%-40s %10.0f %10.3f %14.1f\n", "curl + bsdtar", mb, f.reference_plain.seconds, f.reference_plain.rss);
        std::printf("%-40s %10.0f %10.3f %14.1f\n", "curl + minisign + sha256sum + bsdtar", mb,
            f.reference_checked.seconds, f.reference_checked.rss);
        std::printf("verification: %+.1f %% time, %+.1f MB peak memory (goal: at most +5 %% and +1 MB); reference tools "
                    "%+.1f %%\n\n",
            (f.signed_run.seconds / f.unsigned_run.seconds - 1.0) * 100.0, f.signed_run.rss - f.unsigned_run.rss,
            (f.reference_checked.seconds / f.reference_plain.seconds - 1.0) * 100.0);
    };
    // Loopback as fast as the two cores can encrypt and decrypt: the check competes with the
    // transfer for the processor. A player's connection (here 200 Mbit/s, a fast home line) leaves
    // the processor waiting, and the check runs in that wait.
    Figures loopback;
    {
        test::NginxServer nginx;
        loopback = measure(nginx);
    }
    Figures line;
    {
        test::NginxServer nginx("25m");
        line = measure(nginx);
    }
    fs::remove_all(work);
    print("download + install, nginx HTTP/2", loopback);
    print("the same at 200 Mbit/s (nginx limit_rate)", line);
    std::printf("(best time of %d runs each, nginx on 127.0.0.1)\n", runs);
    return failures == 0 ? 0 : 1;
}
