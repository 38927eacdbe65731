/*
 * Runs the launcher's HTTPS client against loopback servers and checks its replies, redirects,
 * connections, proxies, certificates and limits. A get() returns once the headers are in; the body
 * is then taken whole with text(), which has a size cap and one time limit for all of it, or in
 * pieces with read(), where the limit applies to each wait. HttpsTestServer gives well-formed
 * replies, while RawTlsServer plays scripted ones that stall, trickle or break off. Timed tests
 * check a lower bound to show which limit ended the request, and a generous upper one for slow
 * machines.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/loopback.h"
#include "tests/support/raw_tls_server.h"
#include "tests/support/test_deployment.h"

namespace slv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpsTestServer;
using test::RawTlsServer;

// A machine-wide proxy must not carry the tests' loopback traffic elsewhere.
class ClearProxy : public ::testing::Environment {
public:
    // GoogleTest runs this once before the first test, so a test that wants a proxy can still set
    // one for itself afterwards.
    void SetUp() override { test::clear_proxy_environment(); }
};
// The initializer runs before main(), early enough for the registration to count. GoogleTest takes
// ownership of the object and deletes it; the variable exists just to make the call happen.
[[maybe_unused]] const auto* const proxy_cleared = ::testing::AddGlobalTestEnvironment(new ClearProxy);

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

LauncherHttpClient client_for(const std::string& host, int limit_seconds = 15)
{
    auto client = make_http_client(test::test_deployment(host), limit_seconds);
    if (!client) {
        // ASSERT macros need a function that returns void, so this helper throws, and GoogleTest
        // reports the exception as a failure of the running test.
        throw std::runtime_error("cannot make a client: " + client.error());
    }
    // The client sits inside the result object, so it needs an explicit move to get out; it would
    // not be moved by itself as a plain local variable is.
    return std::move(*client);
}

// Reads a streamed body to its end in 8192-byte reads.
Result<std::string> read_all(HttpReply& reply)
{
    std::string body;
    std::vector<char> buffer(8192);
    for (;;) {
        auto count = reply.read(buffer);
        if (!count) {
            return fail(count.error());
        }
        // A count of zero marks the end of the body. A failed read is returned above instead, and
        // what had been collected is dropped, so a caller cannot take a cut-off body for a whole
        // one.
        if (*count == 0) {
            return body;
        }
        body.append(buffer.data(), *count);
    }
}

// Makes a body in which misplaced pieces show. The i / 8192 term shifts the letters from one block
// to the next: byte 0 is 'a' and byte 8192 is 'p', so neighbouring 8192-byte blocks swapped or
// repeated would not compare equal.
std::string patterned_body(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + (i * 7 + i / 8192) % 26);
    }
    return body;
}

TEST(UpdateFileUrl, JoinsHostBasePathFileAndStamp)
{
    auto settings = test::test_deployment("updates.example:8443");
    EXPECT_EQ(update_file_url(settings, "ipdanport.txt"), "https://updates.example:8443/PC-Update1.5/ipdanport.txt");
    EXPECT_EQ(update_file_url(settings, "gtasa.zip", 1700000000),
              "https://updates.example:8443/PC-Update1.5/gtasa.zip?ts=1700000000");
    // A stamp of 0 is still written out, so zero is not taken to mean that no stamp was given.
    EXPECT_EQ(update_file_url(settings, "version_gta.txt", 0), "https://updates.example:8443/PC-Update1.5/version_gta.txt?ts=0");
}

TEST(CacheBustStamp, IsTheWholeSecondsSinceTheEpochNow)
{
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    using std::chrono::system_clock;
    // The stamp is caught between two readings of the same clock, each cut to whole seconds. The
    // bounds are inclusive because all three readings usually fall within one second.
    const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const auto stamp = cache_bust_stamp();
    const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(stamp.has_value()) << stamp.error();
    EXPECT_GE(*stamp, static_cast<std::uint64_t>(before));
    EXPECT_LE(*stamp, static_cast<std::uint64_t>(after));
}

TEST(MakeHttpClient, FailsWithTheReasonWhenTheExtraCaCannotBeRead)
{
    test::TempFolder folder;
    // Nothing needs to listen at this address, because the failure comes while the client is being
    // made, before any connection.
    auto settings = test::test_deployment("127.0.0.1:9");
    settings.extra_ca_file = (folder / "missing.pem").string();
    const auto client = make_http_client(settings, 15);
    ASSERT_FALSE(client.has_value());
    // The text must carry the system's own reason, so a player's report tells an absent file from
    // an unreadable one.
    EXPECT_EQ(client.error(), "Cannot read the extra CA certificate: No such file or directory");
}

TEST(MakeHttpClient, RefusesATimeLimitBelowOneSecond)
{
    EXPECT_FALSE(make_http_client(test::test_deployment("127.0.0.1:9"), 0).has_value());
}

// Holds the routes shared by the ordinary request tests. They are all in place before the server
// starts, and each test gets a server of its own, so the recorded requests belong to that test
// alone.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.serve("/PC-Update1.5/ipdanport.txt", "1.2.3.4:7777\n");
        server.serve("/PC-Update1.5/version_gta.txt", "Not Found", "text/plain", 404);
        // Six bytes on the wire, of which E9 and 80 are an accented e and the euro sign in
        // windows-1252; as UTF-8 the same text takes nine.
        server.serve("/latin", std::string("caf\xE9 \x80"), "text/plain; charset=windows-1252");
        server.serve("/bom", "\xEF\xBB\xBF" "1.0.4\r\n");
        server.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& response) {
            // A chunked reply announces no length, so its end is marked by done(), and
            // content_length() has to be empty.
            response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
                sink.write("no length", 9);
                sink.done();
                return true;
            });
        });
        // Each step redirects to the next lower number: /hop/2 leads to /hop/1 and /hop/0, which
        // makes two redirects and three requests.
        server.routes().Get(R"(/hop/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
            const int left = std::stoi(request.matches[1]);
            if (left == 0) {
                response.set_content("arrived", "text/plain");
            } else {
                response.set_redirect(server.url("/hop/" + std::to_string(left - 1)), 302);
            }
        });
        server.routes().Post("/api/launcher/register", [](const httplib::Request& request, httplib::Response& response) {
            response.status = 201;
            // The request body is inserted as a bare JSON value, so the reply is valid JSON only
            // when the request body was.
            response.set_content("{\"ok\":true,\"echo\":" + request.body + "}", "application/json");
        });
        server.start();
    }

    HttpsTestServer server;
};

// What a GET gives: the status, the announced length (none for a chunked body) and the body as
// text, decoded with the reply's charset and without a byte order mark; an error status is a
// reply like any other, and up to ten redirects are followed.
TEST_F(HttpClientTest, GetGivesStatusLengthAndText)
{
    struct Case {
        std::string path;
        int status;
        std::optional<std::uint64_t> length;
        std::string text;
    };
    // The length counts the bytes as sent, before decoding. For /bom that is 3 for the mark, 5 for
    // the version and 2 for the line end, 10 in all, while the text has 7.
    const Case cases[] = {
        {"/PC-Update1.5/ipdanport.txt", 200, 13, "1.2.3.4:7777\n"},
        {"/PC-Update1.5/version_gta.txt?ts=1", 404, 9, "Not Found"},
        {"/chunked", 200, std::nullopt, "no length"},
        {"/latin", 200, 6, "caf\xC3\xA9 \xE2\x82\xAC"},
        {"/bom", 200, 10, "1.0.4\r\n"},
        {"/hop/10", 200, 7, "arrived"},
    };
    // One client makes all the requests in turn, so an error status or a chain of redirects must
    // leave it usable for the next case.
    auto client = client_for(server.host());
    for (const auto& c : cases) {
        auto reply = client.get(server.url(c.path));
        ASSERT_TRUE(reply.has_value()) << c.path << ": " << reply.error();
        EXPECT_EQ(reply->status(), c.status) << c.path;
        EXPECT_EQ(reply->content_length(), c.length) << c.path;
        EXPECT_EQ(reply->text(), c.text) << c.path;
    }
}

TEST_F(HttpClientTest, TheUpdateFileAddressReachesTheFile)
{
    // Ties update_file_url() to a real request: the address it builds must be the path under which
    // the server offers the file.
    auto reply = client_for(server.host()).get(update_file_url(test::test_deployment(server.host()), "ipdanport.txt"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->text(), "1.2.3.4:7777\n");
}

TEST_F(HttpClientTest, EveryRequestCarriesTheUserAgent)
{
    auto client = client_for(server.host());
    ASSERT_TRUE(client.get(server.url("/hop/2")).has_value());
    ASSERT_TRUE(client.post(server.url("/api/launcher/register"), {}, "{}").has_value());
    const auto requests = server.requests();
    // Three requests come from /hop/2, /hop/1 and /hop/0 and one from the POST, so the header is
    // checked on redirected requests as well.
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.headers.find("User-Agent")->second, "SolvaneRoleplayLauncher/1.0") << request.target;
    }
}

TEST_F(HttpClientTest, TheEleventhRedirectIsNotFollowed)
{
    // /hop/10 in the table above is the longest chain that arrives. One more gives a failure that
    // mentions the redirect, not the last 302 as a reply.
    auto eleven = client_for(server.host()).get(server.url("/hop/11"));
    ASSERT_FALSE(eleven.has_value());
    EXPECT_NE(eleven.error().find("redirect"), std::string::npos) << eleven.error();
}

TEST_F(HttpClientTest, PostSendsHeadersAndJsonBody)
{
    auto client = client_for(server.host(), 12);
    auto reply = client.post(server.url("/api/launcher/register"), {{"X-Launcher-Key", "test-launcher-key"}},
                             R"({"ucp_name":"Ali"})");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status(), 201);
    // The echo nests the sent object inside the reply, which shows that the body arrived as JSON
    // and unquoted.
    EXPECT_EQ(reply->text(), R"({"ok":true,"echo":{"ucp_name":"Ali"}})");
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"ucp_name":"Ali"})");
    EXPECT_EQ(request.headers.find("X-Launcher-Key")->second, "test-launcher-key");
    EXPECT_EQ(request.headers.find("Content-Type")->second, "application/json");
}

TEST_F(HttpClientTest, OneClientReusesItsIdleConnection)
{
    auto client = client_for(server.host());
    for (int i = 0; i < 3; ++i) {
        auto reply = client.get(server.url("/PC-Update1.5/ipdanport.txt"));
        ASSERT_TRUE(reply.has_value()) << reply.error();
        // Reading the body to its end matters here: an HTTP/1.1 connection can carry the next
        // request only after the previous reply has been consumed.
        ASSERT_TRUE(reply->text().has_value());
    }
    // The first client is still alive with its idle connection, so a pool shared between clients
    // would have been able to hand it over.
    auto other = client_for(server.host());
    ASSERT_TRUE(other.get(server.url("/PC-Update1.5/ipdanport.txt")).has_value());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The server sees the client's source port, which stays the same for as long as one TCP
    // connection is used, so equal ports mean reuse.
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
    EXPECT_EQ(requests[0].remote_port, requests[2].remote_port);
    EXPECT_NE(requests[0].remote_port, requests[3].remote_port); // nothing is shared between clients
}

TEST_F(HttpClientTest, AReplyOutlivesItsClient)
{
    // The client is a temporary that is destroyed at the end of this statement. The body is read
    // after that, so the reply must itself keep alive what it needs.
    auto reply = make_http_client(test::test_deployment(server.host()), 15)->get(server.url("/PC-Update1.5/ipdanport.txt"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->text(), "1.2.3.4:7777\n");
}

TEST_F(HttpClientTest, ProxyComesFromTheEnvironment)
{
    test::ConnectProxy proxy;
    // Set before the client is made, and kept until the end of the test so that it covers the
    // request too.
    test::ScopedEnvironmentVariable https_proxy("https_proxy", proxy.url());
    auto client = client_for(server.host());
    auto reply = client.get(server.url("/PC-Update1.5/ipdanport.txt"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->text(), "1.2.3.4:7777\n");
    // The proxy is asked for a tunnel to host and port exactly once. TLS runs through the tunnel,
    // so the test server's certificate is still the one that is checked.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{server.host()});
}

TEST_F(HttpClientTest, NoProxyInTheEnvironmentIsHonouredToo)
{
    test::ConnectProxy proxy;
    test::ScopedEnvironmentVariable https_proxy("https_proxy", proxy.url());
    // The entry has no port, yet it must cover the server on whatever port it listens. The proxy
    // stays configured, so an empty target list shows that the exception won.
    test::ScopedEnvironmentVariable no_proxy("no_proxy", "127.0.0.1");
    auto reply = client_for(server.host()).get(server.url("/PC-Update1.5/ipdanport.txt"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(proxy.targets().empty());
}

// TLS

TEST(HttpClientTls, ACertificateFromAnUnknownCaIsRefused)
{
    // A second CA made for this test. client_for() knows the run's usual test CA, so the chain
    // from this one cannot be verified.
    test::TestPki stranger;
    HttpsTestServer server(stranger);
    server.serve("/x", "secret");
    server.start();
    auto reply = client_for(server.host()).get(server.url("/x")); // trusts only the run's test CA
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
    // Verification fails during the handshake, before the client has sent any request, so the
    // server has nothing to record.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTls, WithoutTheExtraCaOnlyTheSystemStoreIsTrusted)
{
    HttpsTestServer server;
    server.serve("/x", "secret");
    server.start();
    auto settings = test::test_deployment(server.host());
    // An empty path means no extra CA and is no error when the client is made, unlike a path that
    // cannot be read. The failure comes with the request.
    settings.extra_ca_file.clear();
    auto client = make_http_client(settings, 15);
    ASSERT_TRUE(client.has_value()) << client.error();
    auto reply = client->get(server.url("/x"));
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTls, TheHostNameMustMatchTheCertificate)
{
    test::TestPki elsewhere("DNS:updates.elsewhere.test");
    HttpsTestServer server(elsewhere);
    server.serve("/x", "secret");
    server.start();
    // The deployment is built with this same CA, so the chain verifies and the host name is the
    // one thing left that can fail.
    auto client = make_http_client(test::test_deployment(server.host(), elsewhere), 15);
    ASSERT_TRUE(client.has_value()) << client.error();
    auto reply = client->get(server.url("/x"));
    ASSERT_FALSE(reply.has_value());
    // The error must name the host that was asked for, here the loopback address, and not the name
    // in the certificate.
    EXPECT_NE(reply.error().find("127.0.0.1"), std::string::npos) << reply.error();
}

TEST(HttpClientTls, TheSameServerIsTrustedThroughLocalhost)
{
    HttpsTestServer server;
    server.serve("/x", "fine");
    server.start();
    auto reply = client_for(server.host()).get("https://localhost:" + std::to_string(server.port()) + "/x");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->text(), "fine");
}

// Faults and time limits

TEST(HttpClientFaults, ARefusedConnectionFailsAtOnce)
{
    const auto host = "127.0.0.1:" + std::to_string(test::closed_loopback_port());
    const auto start = Clock::now();
    auto reply = client_for(host, 30).get("https://" + host + "/PC-Update1.5/ipdanport.txt");
    ASSERT_FALSE(reply.has_value());
    // Four seconds is below the 5-second connect limit, so passing shows that the refusal itself
    // ended the request and no time limit had to run out.
    EXPECT_LT(seconds_since(start), 4.0);
}

TEST(HttpClientFaults, AConnectionThatCannotBeMadeEndsAtTheConnectLimit)
{
    test::FullBacklogListener listener;
    const auto start = Clock::now();
    auto reply = client_for(listener.host(), 30).get("https://" + listener.host() + "/x");
    const double elapsed = seconds_since(start);
    ASSERT_FALSE(reply.has_value());
    // Slightly under 5 seconds, to allow for timer rounding while still ruling out an early
    // failure for another reason.
    EXPECT_GE(elapsed, 4.8);
    EXPECT_LT(elapsed, 15.0); // the 30-second request limit did not end it
}

TEST(HttpClientFaults, AHandshakeThatNeverCompletesEndsAtTheConnectLimit)
{
    // The TCP connection is made but TLS never finishes, which shows that the connect limit covers
    // the handshake too. No request gets through, so there is no handler to give.
    RawTlsServer server(nullptr, test::TlsHandshake::never);
    const auto start = Clock::now();
    auto reply = client_for(server.host(), 30).get(server.url("/x"));
    const double elapsed = seconds_since(start);
    ASSERT_FALSE(reply.has_value());
    EXPECT_GE(elapsed, 4.8);
    EXPECT_LT(elapsed, 15.0);
}

TEST(HttpClientFaults, AServerThatNeverAnswersEndsAtTheRequestLimit)
{
    RawTlsServer server(test::never_answer());
    const auto start = Clock::now();
    // Seven seconds is longer than the connect limit on purpose, so the elapsed time and the
    // number in the message tell which of the two ended the request.
    auto reply = client_for(server.host(), 7).get(server.url("/x"));
    const double elapsed = seconds_since(start);
    ASSERT_FALSE(reply.has_value());
    EXPECT_NE(reply.error().find("7 seconds"), std::string::npos) << reply.error();
    EXPECT_GE(elapsed, 6.8); // past the 5-second connect limit: the connection was made
    EXPECT_LT(elapsed, 20.0);
}

TEST(HttpClientFaults, AStallAfterTheHeadersFailsTheFirstRead)
{
    RawTlsServer server(test::stall_after_headers("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"));
    auto client = client_for(server.host(), 2);
    auto reply = client.get(server.url("/PC-Update1.5/gtasa.zip"));
    // The headers alone are enough for get() to succeed; the status and announced length can be
    // used although no body byte will follow.
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status(), 200);
    EXPECT_EQ(reply->content_length(), 100000u);

    std::vector<char> buffer(8192);
    // The clock starts after get(), so the lower bound shows that the read itself waited for about
    // the full 2 seconds.
    const auto start = Clock::now();
    auto first = reply->read(buffer);
    const double elapsed = seconds_since(start);
    ASSERT_FALSE(first.has_value());
    EXPECT_GE(elapsed, 1.8);
    EXPECT_LT(elapsed, 10.0);
    EXPECT_FALSE(reply->read(buffer).has_value()); // and stays failed
}

TEST(HttpClientFaults, AStallInTheBodyFailsTheReadThatWaits)
{
    RawTlsServer server(test::stall_in_body("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "first bytes"));
    auto reply = client_for(server.host(), 2).get(server.url("/x"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    std::vector<char> buffer(8192);
    // A read returns what has arrived and does not wait to fill the buffer: 11 bytes here, with
    // room for 8192. Waiting for more would run into the stall and lose them.
    auto first = reply->read(buffer);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(std::string(buffer.data(), *first), "first bytes");
    auto second = reply->read(buffer);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().find("2 seconds"), std::string::npos) << second.error();
}

TEST(HttpClientFaults, ShortPausesInALongBodyDoNotEndIt)
{
    // Twelve pieces 0.4 s apart: about 5 s in all, more than twice the 2-second limit, while
    // no single read waits longer than 0.4 s.
    std::vector<std::string> pieces;
    std::string whole;
    for (int i = 0; i < 12; ++i) {
        // The sizes run from 10000 to 10011 bytes, 120066 in all. Each piece is larger than the
        // 8192-byte read buffer, so pieces and reads do not line up.
        pieces.push_back(patterned_body(10000 + static_cast<std::size_t>(i)));
        whole += pieces.back();
    }
    RawTlsServer server(test::trickle_body(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n", pieces, 400ms));
    auto reply = client_for(server.host(), 2).get(server.url("/PC-Update1.5/gtasa.zip"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const auto start = Clock::now();
    auto body = read_all(*reply);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, whole);
    // Eleven pauses between twelve pieces come to 4.4 s, so this bound confirms that the transfer
    // really outlasted the 2-second limit.
    EXPECT_GT(seconds_since(start), 4.0);
}

TEST(HttpClientFaults, TextMustArriveWithinOneRequestLimit)
{
    // The same kind of trickle is too slow for reading a whole body as text.
    RawTlsServer server(test::trickle_body("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n",
                                           {"ab", "cd", "ef", "gh", "ij", "kl"}, 600ms));
    // Five pauses of 0.6 s between the six pieces add up to 3 s. No single wait reaches the
    // 2-second limit, but text() applies it to the body as a whole.
    auto reply = client_for(server.host(), 2).get(server.url("/PC-Update1.5/version_gta.txt"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto text = reply->text();
    ASSERT_FALSE(text.has_value());
}

// A text body is held whole, so its size is capped however the server sends it.
struct OversizedText {
    const char* name;
    RawTlsServer::Handler handler;
};

class HttpClientTextCap : public ::testing::TestWithParam<OversizedText> {};

TEST_P(HttpClientTextCap, TextAboveTheCapFails)
{
    RawTlsServer server(GetParam().handler);
    auto reply = client_for(server.host(), 15).get(server.url("/PC-Update1.5/ipdanport.txt"));
    // The reply itself is fine at any length. The cap belongs to text(), so the failure is
    // expected there and not in get().
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto text = reply->text();
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().find("64 KiB"), std::string::npos) << text.error();
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpClientTextCap,
    ::testing::Values(
        // A declared length above the cap fails before any body byte is waited for: the server
        // stalls, and the failure names the size, not the time limit.
        OversizedText{"DeclaredGigabyte",
                      test::stall_after_headers("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")},
        OversizedText{"DeclaredOneByteOver", test::stall_after_headers("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                                       std::to_string(max_text_body_bytes + 1) +
                                                                       "\r\n\r\n")},
        // Without a length, the body is cut off once it passes the cap, then the server stalls.
        OversizedText{"EndlessWithoutLength",
                      test::stall_in_body("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                                          std::string(max_text_body_bytes + 1, 'x'))}),
    [](const ::testing::TestParamInfo<OversizedText>& param_info) { return std::string(param_info.param.name); });

TEST(HttpClientTextCap, TextOfExactlyTheCapIsRead)
{
    // Together with the one-byte-over cases above, this fixes the boundary: the cap itself is
    // still allowed. An off-by-one in the comparison would fail one side or the other.
    const std::string body(max_text_body_bytes, 'y');
    RawTlsServer server(test::raw_reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body));
    auto reply = client_for(server.host()).get(server.url("/x"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->text(), body);
}

TEST(HttpClientTextCap, AStreamedBodyIsNotCapped)
{
    // Four times the cap, read in pieces. Game archives are fetched this way and must not fall
    // under the limit meant for short text files.
    const std::string body = patterned_body(max_text_body_bytes * 4);
    RawTlsServer server(test::raw_reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body));
    auto reply = client_for(server.host()).get(server.url("/PC-Update1.5/gtasa.zip"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(read_all(*reply), body);
}

TEST(HttpClientFaults, ADroppedConnectionIsAReadFailureNotAnEnd)
{
    RawTlsServer server(test::drop_mid_body("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n", "partial"));
    auto reply = client_for(server.host(), 15).get(server.url("/x"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // Seven of the announced 50000 bytes arrive before the connection drops. The read must fail
    // and not return zero, or a cut-off download would look complete.
    auto body = read_all(*reply);
    EXPECT_FALSE(body.has_value());
}

TEST(HttpClientFaults, ADroppedConnectionFailsTheText)
{
    RawTlsServer server(test::drop_mid_body("HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n", "partial"));
    auto reply = client_for(server.host(), 15).get(server.url("/x"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The same break seen through text(): the part that did arrive is not handed out as if it were
    // the body.
    EXPECT_FALSE(reply->text().has_value());
}

TEST(HttpClientFaults, ACloseDelimitedBodyEndsCleanly)
{
    // With neither a length nor chunks, closing the connection is what ends the body, so here the
    // close is a normal end and not a fault. The handler must close it, or text() would wait for
    // more.
    RawTlsServer server([](test::RawTlsConnection& connection) {
        connection.read_request();
        connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
        connection.close();
    });
    auto reply = client_for(server.host()).get(server.url("/x"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->content_length(), std::nullopt);
    EXPECT_EQ(reply->text(), "until the end");
}

// Streaming

TEST(HttpClientStreaming, ALargeBodyArrivesWholeInPieces)
{
    // The odd 123 bytes make the size no multiple of the read buffer, so the last read is a short
    // one. The body is declared before the server because the handlers hold a reference to it.
    const std::string body = patterned_body(24 * 1024 * 1024 + 123);
    HttpsTestServer server;
    server.routes().Get("/big", [&body](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(body.size(), "application/zip",
                                      [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // The server calls this repeatedly with a growing offset
                                          // until the whole size is sent. At most 64 KiB go out
                                          // per call.
                                          return sink.write(body.data() + offset, std::min<std::size_t>(length, 65536));
                                      });
    });
    server.start();
    auto reply = client_for(server.host(), 30).get(server.url("/big"));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->content_length(), body.size());

    std::vector<char> buffer(8192);
    std::size_t total = 0;
    bool same = true;
    // The loop is written out instead of calling read_all() so that each count can be checked
    // against the buffer and each piece compared in place, without a second copy of 24 MiB.
    for (;;) {
        auto count = reply->read(buffer);
        ASSERT_TRUE(count.has_value()) << count.error();
        if (*count == 0) {
            break;
        }
        ASSERT_LE(*count, buffer.size());
        // Compares the new bytes with the part of the body that starts at total, so total may be
        // advanced only afterwards. Once a piece differs, the result stays false.
        same = same && std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count),
                                  body.begin() + static_cast<std::ptrdiff_t>(total));
        total += *count;
    }
    EXPECT_EQ(total, body.size());
    EXPECT_TRUE(same);
}

TEST(HttpClientStreaming, TwoRepliesOfOneClientCanBeReadInTurn)
{
    const std::string first = patterned_body(3 * 1024 * 1024);
    const std::string second = patterned_body(2 * 1024 * 1024 + 5);
    HttpsTestServer server;
    server.serve("/first", first);
    server.serve("/second", second);
    server.start();
    auto client = client_for(server.host());
    auto a = client.get(server.url("/first"));
    // The first body has not been read yet, so its connection is still busy and the second request
    // must not disturb it.
    auto b = client.get(server.url("/second"));
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    std::string got_a;
    std::string got_b;
    std::vector<char> buffer(8192);
    bool a_open = true;
    bool b_open = true;
    while (a_open || b_open) {
        // The tuples are copied into the loop variables, so they hold pointers; changes to the
        // text and the open flag then reach the variables outside the loop.
        for (auto [reply, got, open] : {std::tuple{&*a, &got_a, &a_open}, std::tuple{&*b, &got_b, &b_open}}) {
            // The bodies differ in length, so one reply ends first. It is skipped from then on
            // while the other is read to its end.
            if (!*open) {
                continue;
            }
            auto count = reply->read(buffer);
            ASSERT_TRUE(count.has_value()) << count.error();
            *open = *count > 0;
            // At the end of a body the count is 0 and this appends nothing, so no separate branch
            // is needed for the last read.
            got->append(buffer.data(), *count);
        }
    }
    EXPECT_EQ(got_a, first);
    EXPECT_EQ(got_b, second);
}

} // namespace
} // namespace slv
