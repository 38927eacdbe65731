/*
 * Sends cheat alerts to servers run by the tests and checks both ends: the requests a server
 * recorded and the text written to the diagnostics stream. Settings are built for the server's
 * host, so the server has to be running before they are made. A reply of whatever status tested
 * here, refusal and redirect included, leaves the stream empty. An attempt that ends without a
 * reply leaves exactly one line there. The last test shares one alert function between threads and
 * counts what arrived.
 */
#include "alert/cheat_alert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>

#include "core/json.h"
#include "devstack/discord_standin.h"
#include "tests/support/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/raw_tls_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"

namespace slv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpsTestServer;

class ClearProxy : public ::testing::Environment {
public:
    // Runs before the first test, so proxy variables set on the machine cannot influence requests
    // meant for the test servers.
    void SetUp() override { test::clear_proxy_environment(); }
};
// The variable exists only so that registration happens during static initialisation, ahead of the
// test run. Googletest takes ownership of the environment object, so it must not be deleted here.
[[maybe_unused]] const auto* const proxy_cleared = ::testing::AddGlobalTestEnvironment(new ClearProxy);

// Shaped like a real bot token (72 characters), so a leak would be easy to spot.
const std::string bot_token = "MTIzNDU2Nzg5MDEyMzQ1Njc4OQ.GabcDE.abcdefghijklmnopqrstuvwxyz0123456789ABCDEF";
constexpr std::string_view channel_id = "1234567890123456789";
// Repeats the digits of channel_id and the "/api/v10" prefix used in alert_settings; a change to
// either has to be made here too.
constexpr std::string_view messages_path = "/api/v10/channels/1234567890123456789/messages";

DeploymentSettings alert_settings(std::string_view host)
{
    DeploymentSettings settings = test::test_deployment(host);
    settings.discord_api_base = "https://" + std::string(host) + "/api/v10";
    settings.discord_bot_token = bot_token;
    settings.alert_channel_id = std::string(channel_id);
    return settings;
}

// The local stack's Discord stand-in, served by the test HTTPS server.
struct DiscordStandIn {
    // Declared before the server so that it is destroyed after it: the folder holding
    // messages.jsonl outlives the routes that were given its path.
    test::TempFolder dir;
    HttpsTestServer server;

    DiscordStandIn()
    {
        // Routes are added before start(), so the table does not change while requests are being
        // served.
        devstack::add_discord_routes(
            server.routes(), {"/api/v10", bot_token, std::string(channel_id), dir / "messages.jsonl"});
        server.start();
    }
};

TEST(SendCheatAlert, PostsTheFourLinesAsTheBotWithMarkupUnchanged)
{
    DiscordStandIn discord;
    std::ostringstream diagnostics;
    // The asterisks, underscores and tildes are Discord markup, and the quotes need escaping in
    // JSON; the checks below expect all of them to arrive as given.
    send_cheat_alert(alert_settings(discord.server.host()), "**Ali**_bin_~Abu~", "UNKNOWN",
        "Cheat Engine (\"cheatengine-x86_64.exe\")", diagnostics);

    EXPECT_EQ(diagnostics.str(), "");
    const auto requests = discord.server.requests();
    // An assertion rather than an expectation: with no recorded request, requests[0] below would
    // read past the end.
    ASSERT_EQ(requests.size(), 1U);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, messages_path);
    EXPECT_EQ(request.headers.find("Authorization")->second, "Bot " + bot_token);
    EXPECT_EQ(request.headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(request.headers.count("User-Agent"), 0U);
    // Compared as parsed JSON, so spacing and the style of escaping do not matter, while an
    // additional field would fail the test.
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body,
        (Json{{"content",
            "__**CLIENT ANTI CHEAT**__\nUCP: **Ali**_bin_~Abu~\nHWID: UNKNOWN\n"
            "CHEAT: Cheat Engine (\"cheatengine-x86_64.exe\")"}}));
    // The stand-in accepted it as a message of the channel.
    EXPECT_NE(
        test::read_file(discord.dir / "messages.jsonl").find(R"(UCP: **Ali**_bin_~Abu~)"), std::string::npos);
}

struct RefusalCase {
    const char* name;
    std::string token;
    std::string channel;
};

// Googletest finds this by argument-dependent lookup and shows the case name instead of dumping
// the object's bytes.
void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.name;
}

class RefusedAlert : public testing::TestWithParam<RefusalCase> { };

// Discord's refusals are replies: nobody hears of them.
TEST_P(RefusedAlert, IsNotReported)
{
    DiscordStandIn discord;
    DeploymentSettings settings = alert_settings(discord.server.host());
    // Each case spoils one value and keeps the other valid, so the refusal has a single cause.
    settings.discord_bot_token = GetParam().token;
    settings.alert_channel_id = GetParam().channel;
    std::ostringstream diagnostics;
    send_cheat_alert(settings, "ucp", "hwid", "reason", diagnostics);
    EXPECT_EQ(diagnostics.str(), "");
    // Exactly one request shows both that the alert reached the server and that a refusal is not
    // retried.
    EXPECT_EQ(discord.server.requests().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedAlert,
    testing::Values(RefusalCase{"WrongToken401", "not-the-token", std::string(channel_id)},
        RefusalCase{"UnknownChannel404", bot_token, "1000000000000000009"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The error text may be anything that stays on one line. The three values enter the expression
// unescaped, so callers must pass text without regex metacharacters. Used with regex_match, which
// has to cover the whole output, so a second line fails.
std::string failure_line_pattern(std::string_view ucp, std::string_view hwid, std::string_view reason)
{
    return "Discord alert failed: [^\n]+ \\| UCP=" + std::string(ucp) + " HWID=" + std::string(hwid)
        + " CHEAT=" + std::string(reason) + "\n";
}

TEST(SendCheatAlert, ASilentServerEndsTheAttemptWithinTheLimitWithOneLine)
{
    test::RawTlsServer silent(test::never_answer());
    std::ostringstream diagnostics;
    const auto start = Clock::now();
    send_cheat_alert(alert_settings(silent.host()), "player", "ABCDEF0123", "Speed hack", diagnostics);
    const auto elapsed = Clock::now() - start;

    // The lower bound shows that the attempt really waited for the reply instead of failing early;
    // the upper one leaves 1.5 s for scheduling and clean-up.
    EXPECT_GE(elapsed, cheat_alert_time_limit - 500ms);
    EXPECT_LT(elapsed, cheat_alert_time_limit + 1500ms);
    EXPECT_TRUE(std::regex_match(
        diagnostics.str(), std::regex(failure_line_pattern("player", "ABCDEF0123", "Speed hack"))))
        << diagnostics.str();
    // A second connection would mean the alert had been tried again after the time ran out.
    EXPECT_EQ(silent.connections(), 1);
}

TEST(SendCheatAlert, DoesNotFollowARedirect)
{
    // Would accept the alert with 200, so a followed redirect would show up in its request list.
    HttpsTestServer elsewhere;
    elsewhere.routes().Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    elsewhere.start();
    HttpsTestServer discord;
    const std::string target = elsewhere.url(messages_path);
    // Status 307 tells a client to repeat the same method and body, so a client that followed it
    // would send another POST, which the other server has a route for.
    discord.routes().Post(
        ".*", [target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, 307); });
    discord.start();

    std::ostringstream diagnostics;
    send_cheat_alert(alert_settings(discord.host()), "ucp", "hwid", "reason", diagnostics);
    // The redirect is itself a reply, so it counts as delivered and writes nothing.
    EXPECT_EQ(diagnostics.str(), "");
    EXPECT_EQ(discord.requests().size(), 1U);
    EXPECT_TRUE(elsewhere.requests().empty());
}

struct FailureCase {
    const char* name;
    std::string base_scheme; // "https" or "http"
    std::string token;
};

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class FailedAlert : public testing::TestWithParam<FailureCase> { };

// Requests that never get a reply: one line with the three values, and the token nowhere in it.
TEST_P(FailedAlert, WritesOneLineWithoutTheToken)
{
    HttpsTestServer server;
    server.routes().Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server.start();
    DeploymentSettings settings = alert_settings(server.host());
    // Replaces the base address so that the scheme can vary; with "http" the client speaks plain
    // text to a port that expects TLS.
    settings.discord_api_base = GetParam().base_scheme + "://" + server.host() + "/api/v10";
    settings.discord_bot_token = GetParam().token;
    std::ostringstream diagnostics;
    send_cheat_alert(settings, "u_c_p", "H-1", "x64dbg", diagnostics);

    EXPECT_TRUE(
        std::regex_match(diagnostics.str(), std::regex(failure_line_pattern("u_c_p", "H-1", "x64dbg"))))
        << diagnostics.str();
    // Looks for the first 20 characters only, so a token cut short in the error text is caught as
    // well.
    EXPECT_EQ(diagnostics.str().find(bot_token.substr(0, 20)), std::string::npos);
    // The route would have answered 200, so an empty list proves that neither case got a request
    // through.
    EXPECT_TRUE(server.requests().empty());
}

// In the second case the line break would end the Authorization header and begin another,
// "X-Extra: 1", if the token were sent as it stands.
INSTANTIATE_TEST_SUITE_P(Failures, FailedAlert,
    testing::Values(FailureCase{"PlainHttp", "http", bot_token},
        FailureCase{"LineBreakInToken", "https", bot_token + "\r\nX-Extra: 1"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(SendCheatAlert, ANetworkWithoutListenerWritesOneLine)
{
    // Port 9 on loopback has no listener here: the connection is refused at once.
    std::ostringstream diagnostics;
    send_cheat_alert(alert_settings("127.0.0.1:9"), "ucp", "UNKNOWN", "scanmem", diagnostics);
    EXPECT_TRUE(
        std::regex_match(diagnostics.str(), std::regex(failure_line_pattern("ucp", "UNKNOWN", "scanmem"))))
        << diagnostics.str();
}

TEST(SendCheatAlert, SeveralThreadsAtOnceEachSendTheirOwn)
{
    // The senders overlap; the server answers one connection at a time, as the thread sanitizer
    // cannot follow the locking inside the prebuilt server library.
    test::TempFolder dir;
    HttpsTestServer server;
    // Set before start(); httplib takes ownership of the returned pool, hence the bare new.
    server.routes().new_task_queue = [] { return new httplib::ThreadPool(1); };
    devstack::add_discord_routes(
        server.routes(), {"/api/v10", bot_token, std::string(channel_id), dir / "messages.jsonl"});
    server.start();
    const DeploymentSettings settings = alert_settings(server.host());
    const CheatAlert alert = cheat_alert_for(settings);
    {
        // The inner scope matters: leaving it destroys the vector, and each jthread joins on
        // destruction, so all four calls have returned before the requests are counted.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 4; ++i) {
            // The index is copied because the loop goes on changing it; the alert is shared by
            // reference and outlives the threads.
            threads.emplace_back([&alert, i] { alert("ucp" + std::to_string(i), "hwid", "reason"); });
        }
    }
    EXPECT_EQ(server.requests().size(), 4U);
}

} // namespace
} // namespace slv
