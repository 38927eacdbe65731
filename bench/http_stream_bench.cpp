// Streams a large body (1 GiB by default) from a local HTTPS server in 8192-byte reads through
// LauncherHttpClient, beside `curl -s -o /dev/null` against the same server, and prints both
// throughputs, their ratio and our memory while streaming.
//
//     http_stream_bench [megabytes] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bench/server_process.h"
#include "net/http_client.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_deployment.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resident memory of this process now, in MiB.
double resident_mib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The match must sit at the start of the line. substr(6) drops the six characters of the
        // label; stod then skips the blanks and stops at the unit, so "VmRSS:   20480 kB" gives
        // 20480 / 1024 = 20.0.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    // Reached when the status file cannot be opened or has no such line; a 0 here would then show
    // up as the lowest sample.
    return 0;
}

// Highest resident memory so far, in MiB, as Linux counts ru_maxrss in KiB. For RUSAGE_CHILDREN it
// is the largest single child that has been waited for, not a sum over them.
double peak_resident_mib(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Resident memory sampled every 64 MiB of body.
struct MemorySamples {
    // Starts above any real reading, so the first sample replaces it.
    double rss_min = 1e9;
    double rss_max = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::uint64_t size = megabytes * 1024 * 1024;
    // Made before the fork below, so the child's server and the parent's client work with the same
    // certificates.
    const auto& pki = slv::test::test_pki();

    slv::bench::ServerProcess server_process([&pki, size]() -> std::uint16_t {
        // Static because this function returns the port at once while the child goes on serving; a
        // local server would be destroyed at that return.
        static slv::test::HttpsTestServer server(pki);
        static const std::string block(256 * 1024, 'z');
        server.routes().Get("/PC-Update1.5/gtasa.zip", [size](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(size, "application/zip",
                                          [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                              // The library calls again for the rest until `size`
                                              // bytes are sent, so one 256 KiB block supplies the
                                              // whole body and the last call is cut to what is
                                              // left.
                                              return sink.write(block.data(), std::min(length, block.size()));
                                          });
        });
        server.start();
        return server.port();
    });
    const std::string host = "127.0.0.1:" + std::to_string(server_process.port());
    const auto settings = slv::test::test_deployment(host, pki);
    const std::string url = slv::update_file_url(settings, "gtasa.zip", 1);

    std::vector<double> ours;
    std::vector<double> curls;
    MemorySamples memory;
    for (int round = 0; round < rounds; ++round) {
        // Ours: 8192-byte reads, the way the package download reads.
        {
            // A new client each round, so no round gains from an earlier one's connection, just as
            // each curl run starts afresh. Making it stays outside the timed part.
            auto client = slv::make_http_client(settings, 30);
            if (!client) {
                std::fprintf(stderr, "client: %s\n", client.error().c_str());
                return 1;
            }
            const auto start = Clock::now();
            auto reply = client->get(url);
            if (!reply) {
                std::fprintf(stderr, "GET: %s\n", reply.error().c_str());
                return 1;
            }
            std::vector<char> buffer(8192);
            std::uint64_t total = 0;
            std::uint64_t next_sample = 0;
            // A failed read and the end of the body are told apart: an error leaves the program, a
            // count of 0 ends the loop.
            for (;;) {
                auto count = reply->read(buffer);
                if (!count) {
                    std::fprintf(stderr, "read: %s\n", count.error().c_str());
                    return 1;
                }
                if (*count == 0) {
                    break;
                }
                total += *count;
                // next_sample starts at 0, so the first read takes a sample, then one follows per
                // 64 MiB: 17 a round for 1024 MiB. Sampling after each 8192-byte read would put
                // the cost of reading /proc into the measured time.
                if (total >= next_sample) {
                    const double rss = resident_mib();
                    memory.rss_min = std::min(memory.rss_min, rss);
                    memory.rss_max = std::max(memory.rss_max, rss);
                    next_sample += 64 * 1024 * 1024;
                }
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // A body cut short would otherwise pass for a fast round.
            if (total != size) {
                std::fprintf(stderr, "got %llu of %llu bytes\n", static_cast<unsigned long long>(total),
                             static_cast<unsigned long long>(size));
                return 1;
            }
            ours.push_back(seconds);
        }
        // curl, against the same server, trusting the same CA.
        {
            // The argument array needs writable char pointers, so both strings are local copies
            // that must live until the command has run.
            std::string ca = pki.ca_file().string();
            std::string curl_url = url;
            char* args[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                            const_cast<char*>("/dev/null"), const_cast<char*>("--cacert"), ca.data(), curl_url.data(),
                            nullptr};
            const auto start = Clock::now();
            // The time includes starting the curl process. A curl that cannot be started comes
            // back as 127, and one ended by a signal as -1.
            const int status = slv::bench::run_command(args);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (status != 0) {
                std::fprintf(stderr, "curl failed with status %d\n", status);
                return 1;
            }
            curls.push_back(seconds);
        }
    }

    std::sort(ours.begin(), ours.end());
    std::sort(curls.begin(), curls.end());
    const double mib = static_cast<double>(megabytes);
    // After sorting, front() is the fastest round and back() the slowest. 1024 MiB in 2.0 s gives
    // 512 MiB/s.
    const double our_rate = mib / ours.front();
    const double curl_rate = mib / curls.front();
    std::printf("Streaming %llu MiB over HTTPS from 127.0.0.1, best of %d rounds\n",
                static_cast<unsigned long long>(megabytes), rounds);
    std::printf("  LauncherHttpClient, 8192-byte reads: %8.1f MiB/s  (%.2f s; slowest %.2f s)\n", our_rate,
                ours.front(), ours.back());
    std::printf("  curl -s -o /dev/null:                %8.1f MiB/s  (%.2f s; slowest %.2f s)\n", curl_rate,
                curls.front(), curls.back());
    std::printf("  throughput ratio ours/curl:          %8.2f   (goal: at least 0.90)\n", our_rate / curl_rate);
    std::printf("  our resident memory while streaming: %.1f to %.1f MiB; peak of the process %.1f MiB\n",
                memory.rss_min, memory.rss_max, peak_resident_mib(RUSAGE_SELF));
    // The server child is not waited for until server_process is destroyed at the end of main, so
    // its memory is not in this figure.
    std::printf("  curl's peak resident memory:         %.1f MiB\n", peak_resident_mib(RUSAGE_CHILDREN));
    return 0;
}
