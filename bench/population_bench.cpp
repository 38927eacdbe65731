// Times get_samp_server_population against a local HTTPS update server and a local SA-MP
// responder, 200 calls, beside curl fetching ipdanport.txt alone from the same server, and
// prints the median and 99th percentile of each and the ratio of the medians.
//
//     population_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/server_process.h"
#include "net/http_client.h"
#include "status/samp_query.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_deployment.h"
#include "tests/support/udp_responder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nearest-rank percentile: adding 0.5 before the cast rounds to the closest index. With 200
// values, 0.5 gives 99.5 + 0.5 = index 100, and 0.99 gives 197.01 + 0.5, cut to index 197. Needs
// at least one value; the vector is taken by copy, so sorting leaves the caller's order alone.
double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

} // namespace

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
    const auto& pki = slv::test::test_pki();

    slv::bench::ServerProcess server_process([&pki]() -> std::uint16_t {
        // The responder comes first because its port goes into the served text file. Both servers
        // are static so that they outlive this function, which returns while the child keeps
        // serving.
        static slv::test::UdpResponder game_server(slv::test::samp_server(12, 500));
        static slv::test::HttpsTestServer server(pki);
        // The parent is told the HTTPS port alone; the game server's address reaches the client
        // through this file.
        server.serve("/PC-Update1.5/ipdanport.txt", "127.0.0.1:" + std::to_string(game_server.port()) + "\n");
        server.start();
        return server.port();
    });
    const std::string host = "127.0.0.1:" + std::to_string(server_process.port());
    const auto settings = slv::test::test_deployment(host, pki);

    std::vector<double> ours;
    std::vector<double> curls;
    std::string ca = pki.ca_file().string();
    std::string url = slv::update_file_url(settings, "ipdanport.txt");
    // Built once for all the calls: the command runs in a forked child, so the array and the
    // strings it points into stay unchanged here.
    char* args[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                    const_cast<char*>("/dev/null"), const_cast<char*>("--cacert"), ca.data(), url.data(), nullptr};
    // Interleaved, so a busy moment of the machine falls on both alike.
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        const auto population = slv::get_samp_server_population(settings);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // 12 and 500 are the numbers the responder was set up with, so a quick but wrong answer
        // ends the run instead of improving the median. The time is already taken, so the check is
        // not part of it.
        if (!population || population->players != 12 || population->max_players != 500) {
            std::fprintf(stderr, "player count failed: %s\n", population ? "wrong numbers" : population.error().c_str());
            return 1;
        }
        start = Clock::now();
        const int status = slv::bench::run_command(args);
        // Covers starting the curl process and one HTTPS fetch, without any query to the game
        // server.
        curls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status != 0) {
            std::fprintf(stderr, "curl failed with status %d\n", status);
            return 1;
        }
    }

    const double our_median = percentile(ours, 0.5);
    const double curl_median = percentile(curls, 0.5);
    std::printf("Player count against 127.0.0.1 (HTTPS update server + UDP responder), %d calls each\n", calls);
    std::printf("  get_samp_server_population:   median %7.2f ms   p99 %7.2f ms\n", our_median, percentile(ours, 0.99));
    std::printf("  curl fetching ipdanport.txt:  median %7.2f ms   p99 %7.2f ms\n", curl_median,
                percentile(curls, 0.99));
    // Times are compared here, so lower is better: 13 ms against curl's 10 ms gives 1.30, just at
    // the goal.
    std::printf("  median ratio ours/curl:       %7.2f   (goal: at most 1.30)\n", our_median / curl_median);
    return 0;
}
