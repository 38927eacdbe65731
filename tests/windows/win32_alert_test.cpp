// The alert channel over WinHTTP against a Discord stand-in on the run's nginx
// (https_server.sh), which logs every request to its channel as a JSON line.
#include "alert/cheat_alert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/windows/https_fixture.h"

namespace slv {
namespace {

// The settings, the expected authorization value and the search for a leaked token all read this
// one constant, so a changed token stays consistent across the tests.
const std::string bot_token = "MTIzNDU2Nzg5MDEyMzQ1Njc4OQ.GabcDE.abcdefghijklmnopqrstuvwxyz0123456789ABCDEF";

DeploymentSettings alert_settings(const std::string& token = bot_token)
{
    DeploymentSettings settings;
    settings.extra_ca_file = test::https_server_ca_file();
    settings.discord_api_base = test::https_server_url() + "/api/v10";
    settings.discord_bot_token = token;
    settings.alert_channel_id = "1234567890123456789";
    return settings;
}

// The `count` requests logged after the first `seen`.
std::vector<Json> requests_after(std::size_t seen, std::size_t count)
{
    // The log can hold fewer lines than asked for. Clamping the offset keeps the first iterator
    // from passing the end: with seen at 5 and 3 lines returned, the result is empty and the
    // caller's size check fails cleanly.
    auto requests = test::logged_json_lines("alerts.jsonl", seen + count);
    return {requests.begin() + static_cast<std::ptrdiff_t>(std::min(seen, requests.size())), requests.end()};
}

TEST(WinHttpCheatAlert, PostsTheFourLinesAsTheBotAndARefusalIsNoFailure)
{
    // Counted before anything is sent, since the log may already hold alerts from earlier tests.
    const std::size_t seen = test::logged_json_lines("alerts.jsonl").size();
    std::ostringstream diagnostics;
    send_cheat_alert(alert_settings(), "**Ali**_bin_~Abu~", "UNKNOWN",
        "Cheat Engine (\"cheatengine-x86_64.exe\")", diagnostics);
    send_cheat_alert(alert_settings("not-the-token"), "ucp", "UNKNOWN", "scanmem", diagnostics);
    EXPECT_EQ(diagnostics.str(), "");

    const auto requests = requests_after(seen, 2);
    ASSERT_EQ(requests.size(), 2U);
    const Json& accepted = requests[0];
    EXPECT_EQ(accepted["method"], "POST");
    EXPECT_EQ(accepted["auth"], "Bot " + bot_token);
    EXPECT_EQ(accepted["type"], "application/json");
    EXPECT_EQ(accepted["agent"], "");
    // Compared as parsed JSON, so key order and escaping style don't matter, while the quotes in
    // the cheat's name and the asterisks in the UCP must arrive unchanged.
    EXPECT_EQ(Json::parse(accepted["body"].get<std::string>()),
        (Json{{"content",
            "__**CLIENT ANTI CHEAT**__\nUCP: **Ali**_bin_~Abu~\nHWID: UNKNOWN\n"
            "CHEAT: Cheat Engine (\"cheatengine-x86_64.exe\")"}}));
    EXPECT_EQ(requests[1]["auth"], "Bot not-the-token");
}

TEST(WinHttpCheatAlert, AnUnreachableServerWritesOneLineWithoutTheToken)
{
    DeploymentSettings settings = alert_settings();
    settings.discord_api_base = "https://127.0.0.1:9/api/v10";
    std::ostringstream diagnostics;
    send_cheat_alert(settings, "ucp", "UNKNOWN", "scanmem", diagnostics);
    const std::string line = diagnostics.str();
    // A search by rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("Discord alert failed: ", 0), 0U) << line;
    EXPECT_NE(line.find(" | UCP=ucp HWID=UNKNOWN CHEAT=scanmem\n"), std::string::npos) << line;
    EXPECT_EQ(line.find(bot_token), std::string::npos);
    // The text matched above includes a line break, so this count makes it the only one.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

} // namespace
} // namespace slv
