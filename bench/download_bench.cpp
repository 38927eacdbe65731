// Package download benchmark: the whole download_gta_sa (version check, streamed download with
// progress events, unpacking, version record) from a local HTTPS server, beside `curl -o`
// followed by `bsdtar -xf` on the same package from the same server: once from a cpp-httplib
// server over HTTP/1.1, once from a real nginx over HTTP/2. Prints both times, their ratio and
// both peak memory figures for each server; each side runs as a child process.
//
//     download_bench [--big-mb N] [--small-files N] [--runs N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/extract_package.h"
#include "install/package_update.h"
#include "tests/support/https_test_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"

namespace fs = std::filesystem;
using namespace slv;

namespace {

constexpr const char* version_path = "/PC-Update1.5/version_gta.txt";
constexpr const char* package_path = "/PC-Update1.5/gtasa.zip";

// The launcher's side, run as a child: update_host, CA file, launcher folder, data folder.
int download_child(char** argv)
{
    DeploymentSettings settings;
    settings.update_host = argv[0];
    settings.extra_ca_file = argv[1];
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

// Serves the package file from disk in pieces, so the server holds little of it in memory.
void serve_file(test::HttpsTestServer& server, const fs::path& package)
{
    const std::uint64_t size = fs::file_size(package);
    server.routes().Get(package_path, [package, size](const httplib::Request&, httplib::Response& response) {
        auto file = std::make_shared<std::ifstream>(package, std::ios::binary);
        response.set_content_provider(static_cast<std::size_t>(size), "application/zip",
            [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                char buffer[256 * 1024];
                file->seekg(static_cast<std::streamoff>(offset));
                file->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                return sink.write(buffer, static_cast<std::size_t>(file->gcount()));
            });
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "--download") == 0) {
        return download_child(argv + 2);
    }
    bench::PackageShape shape;
    int runs = 3;
    if (!bench::read_package_options(
            argc, argv, "download_bench [--big-mb N] [--small-files N] [--runs N]", shape, runs)) {
        return 2;
    }

    const fs::path work = bench::make_temp_folder("slv-download-bench");
    const fs::path package = work / "served.zip";
    const bench::PackageFacts facts = bench::write_package(package, ZipMethod::deflate, shape);
    const std::string ca = test::test_pki().ca_file().string();
    const std::string self = bench::self_path();

    int failures = 0;
    // One side by side measurement against the server at `host`; `http2` asks curl for HTTP/2 as
    // the launcher's libcurl negotiates it by itself.
    const auto measure = [&](const std::string& host, bool http2) {
        std::pair<bench::Best, bench::Best> best;
        for (int run = 0; run < runs; ++run) {
            const fs::path launcher = work / "launcher";
            const fs::path data = work / "appdata";
            const fs::path curl_dir = work / "curl";
            fs::remove_all(launcher);
            fs::remove_all(data);
            fs::remove_all(curl_dir);
            fs::create_directories(launcher);
            fs::create_directories(curl_dir / "Game Files");
            bench::settle_disk();
            const bench::ChildRun a = bench::run_child({self, "--download", host, ca, launcher.string(), data.string()});
            bench::settle_disk();
            // curl and bsdtar one after the other, timed together, as one program would run them.
            const bench::ChildRun fetch = bench::run_child({"curl", "-sS", "--fail", http2 ? "--http2" : "--http1.1",
                "--cacert", ca, "-o", (curl_dir / "gtasa.zip").string(),
                "https://" + host + std::string(package_path) + "?ts=1"});
            const bench::ChildRun unpack = bench::run_child(
                {"bsdtar", "-xf", (curl_dir / "gtasa.zip").string(), "-C", (curl_dir / "Game Files").string()});
            bench::ChildRun b{fetch.seconds + unpack.seconds, std::max(fetch.peak_rss_mb, unpack.peak_rss_mb),
                fetch.exit_code != 0 ? fetch.exit_code : unpack.exit_code};
            const auto ours_tree = bench::tree_size(launcher / "Game Files");
            const auto ref_tree = bench::tree_size(curl_dir / "Game Files");
            if (a.exit_code != 0 || b.exit_code != 0 || ours_tree != ref_tree
                || ours_tree.first != facts.content_bytes) {
                std::fprintf(stderr, "run %d: exit %d/%d, ours %llu bytes in %d files, reference %llu in %d\n",
                    run, a.exit_code, b.exit_code, static_cast<unsigned long long>(ours_tree.first),
                    ours_tree.second, static_cast<unsigned long long>(ref_tree.first), ref_tree.second);
                ++failures;
            }
            best.first.add(a);
            best.second.add(b);
        }
        return best;
    };

    std::pair<bench::Best, bench::Best> httplib_figures;
    {
        test::HttpsTestServer server;
        server.serve(version_path, "bench-1\n");
        serve_file(server, package);
        server.start();
        httplib_figures = measure(server.host(), false);
    }
    std::pair<bench::Best, bench::Best> nginx_figures;
    {
        // A real update server: nginx with HTTP/2 and the community configuration's rules.
        test::NginxServer nginx;
        test::write_file(nginx.root() / "PC-Update1.5" / "version_gta.txt", "bench-1\n");
        fs::copy_file(package, nginx.root() / "PC-Update1.5" / "gtasa.zip");
        nginx_figures = measure(nginx.host(), true);
    }
    fs::remove_all(work);
    std::printf("%-26s %10s %10s %14s %8s %14s %16s\n", "server, package", "size MB", "ours s", "curl+bsdtar s",
        "ratio", "ours peak MB", "reference peak MB");
    for (const auto& [name, figures] :
        {std::pair{"httplib HTTP/1.1, deflate", httplib_figures}, std::pair{"nginx HTTP/2, deflate", nginx_figures}}) {
        std::printf("%-26s %10.0f %10.3f %14.3f %8.2f %14.1f %16.1f\n", name,
            static_cast<double>(facts.file_bytes) / 1e6, figures.first.seconds, figures.second.seconds,
            figures.first.seconds / figures.second.seconds, figures.first.rss, figures.second.rss);
    }
    std::printf("(best time of %d runs each, local HTTPS servers on 127.0.0.1; goal: ratio <= 1.2)\n", runs);
    return failures == 0 ? 0 : 1;
}
