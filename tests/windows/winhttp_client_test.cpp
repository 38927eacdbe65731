// LauncherHttpClient on WinHTTP against a real nginx started natively on 127.0.0.1 for the run
// (https_server.sh), whose CA the clients trust as the deployment's extra CA.
#include <gtest/gtest.h>

#include <string>

#include "net/http_client.h"
#include "tests/windows/https_fixture.h"

namespace slv {
namespace {

using test::https_server_url;

// With system the extra CA stays unset, so the server's certificate has nothing to vouch for it;
// run_ca adds the CA that does.
enum class Trust { system, run_ca };

// Each call builds a new client from fresh settings, so no test inherits options or connections
// from another. Callers often use it as a temporary and read the reply after it is gone, so a
// reply must stay usable without its client.
LauncherHttpClient client(Trust trust = Trust::run_ca, const HttpClientOptions& options = {})
{
    DeploymentSettings settings;
    if (trust == Trust::run_ca) {
        settings.extra_ca_file = test::https_server_ca_file();
    }
    auto made = make_http_client(settings, options);
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
}

TEST(WinHttpClient, AServerTrustedByNeitherTheSystemNorTheExtraCaIsRefused)
{
    auto reply = client(Trust::system).get(https_server_url() + "/PC-Update1.5/text.txt");
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().empty());

    // Another CA than the server's: the request is closed before it leaves.
    DeploymentSettings settings;
    settings.extra_ca_file = (test::https_server_dir() / "other-ca.pem").string();
    auto other = make_http_client(settings, HttpClientOptions{});
    ASSERT_TRUE(other) << other.error();
    auto refused = other->post(https_server_url() + "/echo", {{"X-Launcher-Key", "secret"}}, "{}");
    ASSERT_FALSE(refused);
    // The exact message shows that the certificate check ended the request, not a failed
    // connection or an HTTP status.
    EXPECT_EQ(
        refused.error(), "The server's certificate is trusted neither by the system nor by the extra CA.");
}

TEST(WinHttpClient, TextIsDecodedByItsCharsetAndAnyStatusIsAReply)
{
    auto http = client();
    auto reply = http.get(https_server_url() + "/PC-Update1.5/text.txt");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status(), 200);
    // The length counts bytes as sent, before decoding: six characters at one byte each. The UTF-8
    // text below takes nine, as the accented letter needs two and the euro sign three.
    EXPECT_EQ(reply->content_length(), 6u);
    EXPECT_EQ(reply->text().value_or("?"), "caf\xC3\xA9 \xE2\x82\xAC");

    auto missing = http.get(https_server_url() + "/PC-Update1.5/missing.txt");
    // A 404 still makes a successful result; errors are kept for requests that got no reply.
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status(), 404);
}

TEST(WinHttpClient, ALargeBodyIsReadInPiecesAndRefusedAsText)
{
    auto http = client();
    auto reply = http.get(https_server_url() + "/PC-Update1.5/big.bin");
    ASSERT_TRUE(reply) << reply.error();
    std::uint64_t total = 0;
    char buffer[65536];
    // A count of zero marks the end of the body, and a failure comes as an error instead. With
    // this buffer, 3,000,000 bytes need at least 46 reads.
    for (;;) {
        auto count = reply->read(buffer);
        ASSERT_TRUE(count) << count.error();
        if (*count == 0) {
            break;
        }
        total += *count;
    }
    EXPECT_EQ(total, 3'000'000u);
    // The first reply's body is used up, so the text case needs its own request. The request
    // succeeds and only text() fails.
    auto as_text = http.get(https_server_url() + "/PC-Update1.5/big.bin");
    ASSERT_TRUE(as_text);
    EXPECT_FALSE(as_text->text());
}

TEST(WinHttpClient, RedirectsAreFollowedOrRefusedAndHeadersAndTheAgentAreSent)
{
    auto followed = client().get(https_server_url() + "/moved");
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->status(), 200);

    HttpClientOptions alert;
    alert.redirects = Redirects::refuse;
    alert.user_agent = UserAgent::none;
    alert.time_limit_kind = TimeLimit::overall;
    auto refused = client(Trust::run_ca, alert).get(https_server_url() + "/moved");
    ASSERT_TRUE(refused) << refused.error();
    // Refusing a redirect is no error: the 302 itself comes back as the reply.
    EXPECT_EQ(refused->status(), 302);

    auto echo = client().post(https_server_url() + "/echo", {{"X-Launcher-Key", "key-1"}}, "{}");
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(echo->text().value_or(""), "POST key-1 " + std::string(launcher_user_agent));
    auto anonymous = client(Trust::run_ca, alert).get(https_server_url() + "/echo");
    ASSERT_TRUE(anonymous) << anonymous.error();
    // The echo is method, key and agent parted by spaces, so two trailing spaces mean that both
    // key and agent were empty.
    EXPECT_EQ(anonymous->text().value_or(""), "GET  ");
}

// WinHTTP sends a header block as it is given; the client refuses a header that would break its
// line into more, as the curl transport does, before anything leaves.
TEST(WinHttpClient, AHeaderWithALineBreakOrNulIsRefused)
{
    // The explicit length keeps the NUL and the b after it; built from the literal alone, the
    // string would end at "a".
    for (const std::string& value : {std::string("\"abc\"\r\nX-Injected: 1"), std::string("\"abc\"\n"),
             std::string("a\0b", 3)}) {
        auto sent = client().get(https_server_url() + "/echo", {{"If-Range", value}});
        ASSERT_FALSE(sent) << ::testing::PrintToString(value);
        // The message names the header but leaves out its value, so a key does not end up in error
        // text.
        EXPECT_EQ(sent.error(), "A line break or NUL in request header If-Range");
        auto posted = client().post(https_server_url() + "/echo", {{"X-Launcher-Key", value}}, "{}");
        ASSERT_FALSE(posted) << ::testing::PrintToString(value);
        EXPECT_EQ(posted.error(), "A line break or NUL in request header X-Launcher-Key");
    }
}

} // namespace
} // namespace slv
