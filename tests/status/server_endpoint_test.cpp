/*
 * Follows a server address from the served file to an IPv4 endpoint. The first tests cover
 * resolve_server_ipv4 alone, taking the system resolver's own answer as the expected value because
 * it can differ between machines. The later ones run fetch_server_endpoint against local test
 * servers, so download, parsing and resolving are checked together, and then break one stage at a
 * time to see which message comes out.
 */
#include "status/server_endpoint.h"

#include <gtest/gtest.h>

#include <variant>

#include "net/http_client.h"
#include "platform/resolver.h"
#include "status/server_address.h"
#include "tests/support/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/loopback.h"
#include "tests/support/no_proxy.h"
#include "tests/support/raw_tls_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"

namespace slv {
namespace {

using platform::Ipv4Address;

// What the system resolver itself says about `host`: the first IPv4 address in its order.
std::optional<Ipv4Address> first_ipv4_from_resolver(std::string_view host)
{
    const auto addresses = platform::resolve_host(host);
    if (!addresses) {
        // A failed lookup and a lookup with only IPv6 addresses both end as an empty optional;
        // callers here only need to know that there is no IPv4 address.
        return std::nullopt;
    }
    for (const auto& address : *addresses) {
        if (const auto* ipv4 = std::get_if<Ipv4Address>(&address)) {
            return *ipv4;
        }
    }
    return std::nullopt;
}

// Names the resolver answers from this machine alone (the hosts file, or refusing to form a
// query), so no test sends a lookup onto the network.
const std::string too_long_label = std::string(64, 'a') + ".test";

TEST(ResolveServerIpv4, ADottedDecimalAddressIsTakenAsItIs)
{
    // The extra parentheses keep the macro from taking the commas inside the braces as argument
    // separators.
    EXPECT_EQ(resolve_server_ipv4("1.2.3.4"), (Ipv4Address{1, 2, 3, 4}));
    EXPECT_EQ(resolve_server_ipv4("203.0.113.77"), (Ipv4Address{203, 0, 113, 77}));
}

TEST(ResolveServerIpv4, ANameGetsTheResolversFirstIpv4Address)
{
    const auto expected = first_ipv4_from_resolver("localhost");
    ASSERT_TRUE(expected.has_value()) << "this machine does not resolve localhost to an IPv4 address";
    EXPECT_EQ(resolve_server_ipv4("localhost"), *expected);
}

TEST(ResolveServerIpv4, ALeadingZeroSendsTheHostToTheResolver)
{
    // The C library reads "010" as octal, so the resolver's answer differs from 10.1.1.1.
    const auto expected = first_ipv4_from_resolver("010.1.1.1");
    // Stops here when there is no answer, since the optional is dereferenced below.
    ASSERT_TRUE(expected.has_value());
    const auto resolved = resolve_server_ipv4("010.1.1.1");
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(*resolved, *expected);
    EXPECT_NE(*resolved, (Ipv4Address{10, 1, 1, 1}));
}

TEST(ResolveServerIpv4, AnIpv6LiteralHasNoIpv4Address)
{
    for (const char* host : {"::1", "2001:db8::7", "::ffff:1.2.3.4"}) {
        EXPECT_EQ(resolve_server_ipv4(host), fail(std::string(no_ipv4_message))) << host;
    }
}

TEST(ResolveServerIpv4, AFailedLookupCarriesTheResolversText)
{
    // A DNS label holds at most 63 characters and can't be empty, so the 64-letter label and the
    // double dot both fail.
    for (const std::string& host : {too_long_label, std::string("bad..name")}) {
        const auto direct = platform::resolve_host(host);
        ASSERT_FALSE(direct.has_value()) << host;
        // The expected text is built from the resolver's own error, because its wording depends on
        // the system.
        EXPECT_EQ(resolve_server_ipv4(host), fail("Server hostname lookup failed: " + direct.error())) << host;
    }
}

// What the launcher makes of the served address file: the parsed and resolved address, or the
// parser's message as it is. An error status is parsed as the file too.
TEST(FetchServerEndpoint, ParsesAndResolvesTheFileOrPassesItsMessageOn)
{
    const auto localhost = first_ipv4_from_resolver("localhost");
    ASSERT_TRUE(localhost.has_value()) << "this machine does not resolve localhost to an IPv4 address";
    struct Case {
        std::string body;
        int status;
        Result<ServerEndpoint> expected;
    };
    // The row with the byte order mark splits its literal in two: a hex escape takes every hex
    // digit that follows, so "\xBF1" would be read as one escape. The 404 row gets the
    // missing-colon message because its body, "Not Found", is parsed like any other.
    const Case cases[] = {
        {"# game server\r\n\r\n  1.2.3.4:7777  \r\n", 200, ServerEndpoint{{1, 2, 3, 4}, 7777}},
        {"localhost:7777\n", 200, ServerEndpoint{*localhost, 7777}},
        {"\xEF\xBB\xBF" "1.2.3.4:7777", 200, ServerEndpoint{{1, 2, 3, 4}, 7777}},
        {"Not Found", 404, fail(std::string(missing_colon_message))},
        {"", 200, fail(std::string(empty_address_message))},
        {"1.2.3.4", 200, fail(std::string(missing_colon_message))},
        {":7777", 200, fail(std::string(missing_host_message))},
        {"1.2.3.4:70000", 200, fail(std::string(invalid_port_message))},
        {"::1:7777", 200, fail(std::string(no_ipv4_message))},
        {"bad..name:7777", 200, fail("Server hostname lookup failed: " + platform::resolve_host("bad..name").error())},
    };
    for (const auto& c : cases) {
        // A fresh server for each row, so no body or status carries over from the row before.
        test::HttpsTestServer server;
        server.serve("/PC-Update1.5/ipdanport.txt", c.body, "text/plain", c.status);
        server.start();
        EXPECT_EQ(fetch_server_endpoint(test::test_deployment(server.host())), c.expected) << c.body;
    }
}

TEST(FetchServerEndpoint, AsksOnceForTheFileWithoutACacheBustingQuery)
{
    test::HttpsTestServer server;
    server.serve("/PC-Update1.5/ipdanport.txt", "1.2.3.4:7777");
    server.start();
    ASSERT_TRUE(fetch_server_endpoint(test::test_deployment(server.host())));
    const auto requests = server.requests();
    // Must hold before requests[0] is read. A retry or a second fetch would also fail here.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The target is compared whole, so any added query string would fail.
    EXPECT_EQ(requests[0].target, "/PC-Update1.5/ipdanport.txt");
}

TEST(FetchServerEndpointFaults, AClientThatCannotBeMadeGivesTheClientsOwnText)
{
    test::TempFolder folder;
    auto settings = test::test_deployment("127.0.0.1:9");
    // Names a file that was never put in the new temporary folder, which makes creating the client
    // fail before any connection.
    settings.extra_ca_file = (folder / "missing-ca.pem").string();
    // Makes a client directly from the same settings to learn its error text, which the fetch must
    // then pass on unchanged.
    const auto client = make_http_client(settings, server_address_time_limit_seconds);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(fetch_server_endpoint(settings), fail(client.error()));
}

TEST(FetchServerEndpointFaults, ARefusedConnectionIsAFetchFailure)
{
    const auto host = "127.0.0.1:" + std::to_string(test::closed_loopback_port());
    EXPECT_EQ(fetch_server_endpoint(test::test_deployment(host)), fail(std::string(address_fetch_failed_message)));
}

TEST(FetchServerEndpointFaults, AnUntrustedServerIsAFetchFailure)
{
    // A separate set of test certificates. The body served is a valid address, so only the missing
    // trust can make this fetch fail. Declared before the server, it also outlives it.
    test::TestPki stranger;
    test::HttpsTestServer server(stranger);
    server.serve("/PC-Update1.5/ipdanport.txt", "1.2.3.4:7777");
    server.start();
    EXPECT_EQ(fetch_server_endpoint(test::test_deployment(server.host())),
              fail(std::string(address_fetch_failed_message)));
}

TEST(FetchServerEndpointFaults, ABodyCutOffIsAReadFailure)
{
    // The header promises 200 bytes but only 13 arrive. Those 13 would parse as a good address, so
    // the test shows that a partial body is not used.
    test::RawTlsServer server(
        test::drop_mid_body("HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n", "1.2.3.4:7777\n"));
    EXPECT_EQ(fetch_server_endpoint(test::test_deployment(server.host())),
              fail(std::string(address_read_failed_message)));
}

} // namespace
} // namespace slv
