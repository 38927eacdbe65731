// Reading modloader.txt, the once-per-run cache of its figure at a real HTTPS server, and the
// pack comparison.
#include "validate/modloader_pack.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/loopback.h"
#include "tests/support/raw_tls_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"
#include "tests/validate/game_folder_fixture.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* figure_path = "/PC-Update1.5/modloader.txt";
constexpr const char* config_empty = "modloader config kosong.";
constexpr const char* config_invalid = "modloader config: nombor tidak sah.";
constexpr const char* unable = "Unable to verify ModLoader.";

// The outcome as one text, for tables: the number, or the message.
std::string outcome_text(const Result<std::uint64_t>& outcome)
{
    return outcome ? std::to_string(*outcome) : outcome.error();
}

TEST(ParseModloaderSize, ReadsTheFirstDataLine)
{
    struct Case {
        std::string body;
        std::string outcome;
    };
    // Digits are gathered across the whole line and other characters dropped, so `size: 5000 (v2)`
    // gives 50002 and `12 34` gives 1234. The largest 64-bit value, 18446744073709551615, is
    // accepted and one more is invalid, while leading zeros do not count towards the limit. Some
    // literals are split because a hex escape takes in the hex digits after it: \xBF and 77 in one
    // literal would be read as a single escape.
    const std::vector<Case> cases = {
        {"10469934", "10469934"},
        {"", config_empty},
        {"\n  \r\n\t\n", config_empty},
        {"# size\n   # another\n", config_empty},
        {"   # comment\r\n  10,469,934 bytes  \r\n", "10469934"},
        {"# SLV Mod pack size\n1,234,567 bytes\n", "1234567"},
        {"abc\n123\n", config_invalid},
        {"0", "0"},
        {"12 34", "1234"},
        {"size: 5000 (v2)", "50002"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", config_invalid},
        {"00000000000000000000000000000042", "42"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF"
         "77\n",
            "77"},
        {" \xE2\x80\x83\xEF\xBB\xBF# c\n\xC2\xA0"
         "99\xE2\x80\x83\n",
            "99"},
        {"\r\n\r\n42\r\nnot looked at", "42"},
        {"#\n#42\n7", "7"},
        {"\xEF\xBB\xBF", config_empty},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_text(parse_modloader_size(c.body)), c.outcome) << "body: " << c.body;
    }
}

class ModLoaderCache : public ::testing::Test {
protected:
    // Runs once before the suite's tests: a proxy set in the environment could otherwise take the
    // requests meant for the local servers.
    static void SetUpTestSuite() { clear_proxy_environment(); }
};

TEST_F(ModLoaderCache, TheFirstFetchIsStoredAndNeverRepeated)
{
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"number", "# SLV Mod pack size\n1,234,567 bytes\n", 200, "1234567"},
        {"empty", "# nothing yet\n", 200, config_empty},
        {"no digits", "soon\n", 200, config_invalid},
        {"the status is not looked at", "4242", 404, "4242"},
    };
    for (const auto& c : cases) {
        // Each row gets its own server and cache, so a request count of one covers both calls
        // below.
        HttpsTestServer server;
        server.serve(figure_path, c.body, "text/plain", c.status);
        server.start();
        const DeploymentSettings settings = test_deployment(server.host());
        ModLoaderSizeCache cache(settings);
        EXPECT_EQ(outcome_text(modloader_expected_size(cache)), c.outcome) << c.what;
        // The second call must give the same outcome without a second request, also when the
        // stored outcome is a message such as the one for an empty file.
        EXPECT_EQ(outcome_text(modloader_expected_size(cache)), c.outcome) << c.what;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1U) << c.what;
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, figure_path) << "no stamp on this file";
    }
}

TEST_F(ModLoaderCache, TransportFailuresAreStoredToo)
{
    // Refused connection: nothing listens on the port.
    {
        const DeploymentSettings settings
            = test_deployment("127.0.0.1:" + std::to_string(closed_loopback_port()));
        ModLoaderSizeCache cache(settings);
        EXPECT_EQ(outcome_text(modloader_expected_size(cache)), unable);
        EXPECT_EQ(outcome_text(modloader_expected_size(cache)), unable);
    }
    // The body breaks off: reading it as text fails.
    {
        // The header promises 100 bytes but 2 arrive, so the fetch fails after the connection has
        // been made. The connection count of 1 then shows that the failure was stored and not
        // tried again.
        RawTlsServer server(drop_mid_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "12"));
        const DeploymentSettings settings = test_deployment(server.host());
        ModLoaderSizeCache cache(settings);
        EXPECT_EQ(outcome_text(modloader_expected_size(cache)), unable);
        EXPECT_EQ(outcome_text(modloader_expected_size(cache)), unable);
        EXPECT_EQ(server.connections(), 1);
    }
    // The client cannot be made: its own text is stored.
    {
        HttpsTestServer server;
        // The server would answer with a usable figure, so the failure has to come from the
        // missing certificate file; the empty request list confirms that no request arrived.
        server.serve(figure_path, "1");
        server.start();
        TempFolder dir;
        DeploymentSettings settings = test_deployment(server.host());
        settings.extra_ca_file = (dir / "missing-ca.pem").string();
        ModLoaderSizeCache cache(settings);
        const std::string first = outcome_text(modloader_expected_size(cache));
        EXPECT_TRUE(first.starts_with("Cannot read the extra CA certificate: ")) << first;
        EXPECT_EQ(outcome_text(modloader_expected_size(cache)), first);
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(ModLoaderCache, CallersDuringASlowFirstFetchWaitForIt)
{
    // The handler refers to these three, which are declared before the server and so are destroyed
    // after it.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    HttpsTestServer server;
    // Holds the first fetch open until the test sets `released`. The predicate form of wait covers
    // a notification sent before the wait begins as well as spurious wake-ups.
    server.routes().Get(literal_pattern(figure_path), [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        res.set_content("# pack\n9,876 bytes\n", "text/plain");
    });
    server.start();
    const DeploymentSettings settings = test_deployment(server.host());
    ModLoaderSizeCache cache(settings);

    auto first = std::async(std::launch::async, [&] { return outcome_text(modloader_expected_size(cache)); });
    // Goes on once the first request has reached the server, so the second caller starts while
    // that fetch is still held. The request has to be listed before its handler returns, as the
    // release comes after this loop.
    while (server.requests().empty()) {
        std::this_thread::yield();
    }
    auto second
        = std::async(std::launch::async, [&] { return outcome_text(modloader_expected_size(cache)); });
    // Give the second caller time to reach the lock; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        // Nothing between the first std::async and this release may leave the test: the futures'
        // destructors wait for their tasks, and the first task waits for the handler.
        const std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    EXPECT_EQ(first.get(), "9876");
    EXPECT_EQ(second.get(), "9876");
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST(VerifyModloaderPack, ComparesTheTotalWithTheFigureExactly)
{
    struct Case {
        const char* what;
        Arrange arrange;
        std::uint64_t figure;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty pack, figure 0", [](auto&) {}, 0, ""},
        {"equal", [](auto& r) { sized_file(r / "a" / "b.txd", 7000); }, 7000, ""},
        {"one byte more", [](auto& r) { sized_file(r / "b.txd", 7001); }, 7000,
            "Folder 'SLV Mod' Jangan tambah buang fail dalam folder ini."},
        {"a link adds nothing",
            [](auto& r) {
                // The link would double the total to 14000 if it were counted.
                sized_file(r / "b.txd", 7000);
                link(r / "b.txd", r / "again.txd");
            },
            7000, ""},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        const fs::path pack = dir / "SLV Mod";
        folder(pack);
        c.arrange(pack);
        // The figure comes from the row, without a server. Capturing `c` by reference works
        // because the cache is gone before the loop moves on.
        ModLoaderSizeCache cache([&c]() -> Result<std::uint64_t> { return c.figure; });
        const auto outcome = verify_modloader_pack(pack, cache);
        // Success is turned into an empty text so that one comparison serves both outcomes.
        EXPECT_EQ(outcome ? std::string() : outcome.error(), c.message) << c.what;
    }
}

} // namespace
} // namespace slv::test
