// The WinHTTP transport against the faults an ordinary server never makes (fault_server.py, run
// natively beside nginx): silence, a stall inside the body, a connection dropped mid-body. Each
// must end as a failure within the client's time limit, never as a short success.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "net/http_client.h"
#include "platform/files.h"
#include "tests/windows/https_fixture.h"

namespace slv {
namespace {

using Clock = std::chrono::steady_clock;

std::string fault_url(std::string_view path)
{
    auto port = platform::read_file(test::https_server_dir() / "fault-port");
    EXPECT_TRUE(port) << port.error();
    // By name: Wine checks a certificate against DNS names only.
    return "https://localhost:" + port.value_or("0") + std::string(path);
}

LauncherHttpClient client(std::chrono::seconds limit, TimeLimit kind = TimeLimit::per_wait)
{
    DeploymentSettings settings;
    settings.extra_ca_file = test::https_server_ca_file();
    HttpClientOptions options;
    options.time_limit = limit;
    options.time_limit_kind = kind;
    auto made = make_http_client(settings, options);
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(WinHttpFaults, ASilentServerEndsAtTheLimitOfEitherKind)
{
    for (const TimeLimit kind : {TimeLimit::per_wait, TimeLimit::overall}) {
        SCOPED_TRACE(kind == TimeLimit::per_wait ? "per wait" : "overall");
        const auto start = Clock::now();
        auto reply = client(std::chrono::seconds(2), kind).get(fault_url("/silent"));
        const double elapsed = seconds_since(start);
        EXPECT_FALSE(reply.has_value());
        EXPECT_GE(elapsed, 1.8);
        EXPECT_LT(elapsed, 15.0);
    }
}

TEST(WinHttpFaults, AStallInTheBodyFailsTheReadThatWaits)
{
    auto reply = client(std::chrono::seconds(2)).get(fault_url("/stall-body"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status(), 200);
    std::vector<char> buffer(8192);
    std::string got;
    Result<std::size_t> read;
    // The first bytes may come in more than one piece; the read after them waits and fails.
    while ((read = reply->read(buffer)) && *read > 0 && got.size() < 11) {
        got.append(buffer.data(), *read);
    }
    EXPECT_EQ(got, "first bytes");
    if (read && *read > 0) {
        read = reply->read(buffer);
    }
    EXPECT_FALSE(read.has_value());
}

TEST(WinHttpFaults, ADroppedConnectionFailsTheBodyAndTheText)
{
    for (const bool as_text : {false, true}) {
        SCOPED_TRACE(as_text ? "text" : "stream");
        auto reply = client(std::chrono::seconds(15)).get(fault_url("/drop-body"));
        ASSERT_TRUE(reply.has_value()) << reply.error();
        if (as_text) {
            EXPECT_FALSE(reply->text().has_value());
            continue;
        }
        std::vector<char> buffer(8192);
        std::size_t total = 0;
        Result<std::size_t> read;
        while ((read = reply->read(buffer)) && *read > 0) {
            total += *read;
        }
        EXPECT_FALSE(read.has_value()) << "the body ended after " << total << " of 50000 bytes as if whole";
    }
}

} // namespace
} // namespace slv
