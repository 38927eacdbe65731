// The stack's command line and its answers to SA-MP query datagrams, in process.
#include "devstack/query_responder.h"
#include "devstack/stack_config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace slv::devstack {
namespace {

namespace fs = std::filesystem;

// The three addresses have different ports, so a mix-up between them would show. The last one ends
// in a slash, which the parsed discord_api_path is expected to drop.
constexpr const char* deployment_json = R"({
  "update_host": "127.0.0.1:47443",
  "register_endpoint": "https://127.0.0.1:47444/api/launcher/register",
  "launcher_key": "key-1",
  "discord_bot_token": "token-1",
  "alert_channel_id": "100000000000000001",
  "discord_api_base": "https://127.0.0.1:47445/api/v10/"
})";

class CommandLineTest : public ::testing::Test {
protected:
    // Every test gets a fresh deployment file at the path that defaults() names. The state and
    // node_modules paths there are never created, as parsing only has to carry them through.
    void SetUp() override { test::write_file(m_dir / "deploy.json", deployment_json); }
    StackDefaults defaults() const { return {m_dir / "state", m_dir / "node_modules", m_dir / "deploy.json"}; }
    test::TempFolder m_dir;
};

TEST_F(CommandLineTest, DefaultsComeFromTheDeploymentFile)
{
    // With no arguments at all, the command falls back to serve.
    const auto line = parse_command_line({}, defaults());
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->command, StackCommand::serve);
    const StackConfig& c = line->config;
    EXPECT_EQ(c.state_dir, m_dir / "state");
    EXPECT_EQ(c.update_port, 47443);
    EXPECT_EQ(c.service_port, 47444);
    EXPECT_EQ(c.discord_port, 47445);
    EXPECT_EQ(c.query_port, default_query_port);
    EXPECT_EQ(c.register_path, "/api/launcher/register");
    EXPECT_EQ(c.discord_api_path, "/api/v10");
    EXPECT_EQ(c.launcher_key, "key-1");
    EXPECT_EQ(c.bot_token, "token-1");
    EXPECT_EQ(c.channel_id, "100000000000000001");
    EXPECT_EQ(c.refused_names, std::vector<std::string>{"Banned_Player"});
}

TEST_F(CommandLineTest, OptionsOverrideTheDefaults)
{
    std::string other_json = deployment_json;
    // Replaces only the first match, the port in update_host, so the two files differ in that one
    // value.
    other_json.replace(other_json.find("47443"), 5, "50000");
    test::write_file(m_dir / "other.json", other_json);
    const auto line = parse_command_line({"publish", "--update-port", "0", "--state", "/tmp/x", "--query-port", "7777",
                                          "--players", "5", "--slots", "50", "--refuse", "A", "--refuse", "B",
                                          "--node-modules", "/nm", "--service-port", "1", "--discord-port", "2"},
                                         defaults());
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->command, StackCommand::publish);
    const StackConfig& c = line->config;
    EXPECT_EQ(c.update_port, 0);
    EXPECT_EQ(c.service_port, 1);
    EXPECT_EQ(c.discord_port, 2);
    EXPECT_EQ(c.query_port, 7777);
    EXPECT_EQ(c.players, 5);
    EXPECT_EQ(c.slots, 50);
    EXPECT_EQ(c.state_dir, "/tmp/x");
    EXPECT_EQ(c.node_modules_dir, "/nm");
    // The first --refuse displaces the built-in Banned_Player and the second adds to the list, so
    // the result is A and B alone.
    EXPECT_EQ(c.refused_names, (std::vector<std::string>{"A", "B"}));

    // Ports given on the command line win over the deployment file wherever they stand.
    const auto other = parse_command_line({"--update-port", "1234", "--deployment", (m_dir / "other.json").string()},
                                          defaults());
    // The option stands before --deployment here, so applying the arguments strictly from left to
    // right would let the file's 50000 overwrite 1234.
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->config.update_port, 1234);
    // The same file without the option gives 50000, which shows that 1234 above did win over a
    // value that was really read.
    const auto from_file = parse_command_line({"--deployment", (m_dir / "other.json").string()}, defaults());
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->config.update_port, 50000);
}

TEST_F(CommandLineTest, MistakesAreNamed)
{
    struct Case {
        std::vector<std::string> args;
        const char* message_part;
    };
    // 65536 is one more than a 16-bit port can hold. The player count shares the port number
    // check, so -1 is refused with the same words.
    const std::vector<Case> cases = {
        {{"start"}, "unknown command 'start'"},
        {{"--update-port"}, "option --update-port needs a value"},
        {{"--update-port", "65536"}, "not a port number"},
        {{"--players", "-1"}, "not a port number"},
        {{"--colour", "red"}, "unknown option --colour"},
        {{"--deployment", "/nonexistent/deploy.json"}, "cannot read the deployment file"},
    };
    for (const auto& c : cases) {
        const auto line = parse_command_line(c.args, defaults());
        ASSERT_FALSE(line) << c.args[0];
        EXPECT_NE(line.error().find(c.message_part), std::string::npos) << line.error();
    }
    // Asking for help is a successful parse with its own command, not an error.
    const auto help = parse_command_line({"--help"}, defaults());
    ASSERT_TRUE(help);
    EXPECT_EQ(help->command, StackCommand::help);
}

TEST(DeploymentValues, TheStackServesTheLoopbackAddressOnly)
{
    StackConfig config;
    // Only update_host leaves the loopback address; the other two are valid, so the refusal must
    // come from that host.
    const auto applied = apply_deployment(config, R"({"update_host": "updates.example.org:443",
        "register_endpoint": "https://127.0.0.1:1/r", "launcher_key": "k", "discord_bot_token": "t",
        "alert_channel_id": "1", "discord_api_base": "https://127.0.0.1:2/api/v10"})");
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().find("must point at 127.0.0.1"), std::string::npos) << applied.error();

    // Here the host is acceptable and the rest is absent, and the error has to name the missing
    // key.
    const auto missing = apply_deployment(config, R"({"update_host": "127.0.0.1:1"})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("register_endpoint"), std::string::npos) << missing.error();
}

// The view carries its length, so zero bytes inside a datagram are kept.
std::vector<std::uint8_t> bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

TEST(AnswerQuery, InformationReplyEchoesTheHeaderAndCarriesTheCounts)
{
    GameServerInfo info;
    info.players = 12;
    info.slots = 500;
    info.host_name = "H";
    info.game_mode = "GM";
    info.language = "EN";
    // 1.2.3.4:7777, as the launcher sends it.
    const std::string request("SAMP\x01\x02\x03\x04\x61\x1Ei", 11);
    // The request is 11 bytes: four letters, four address bytes, the port with its low byte first
    // (61 1E is 0x1E61, or 7777) and the letter that selects the kind of query.
    const auto reply = answer_query(bytes(request), info);
    // After the echoed 11 bytes come a zero byte, then 12 as 0C 00 and 500 as F4 01, low byte
    // first. Each text follows its length in four bytes, so GM is 02 00 00 00 and two letters. The
    // literal before EN is split because E would otherwise be read as part of the hex escape.
    const std::string expected = request + std::string("\x00\x0C\x00\xF4\x01", 5) + std::string("\x01\x00\x00\x00H", 5) +
                                 std::string("\x02\x00\x00\x00GM", 6) + std::string("\x02\x00\x00\x00" "EN", 6);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), expected);
}

TEST(AnswerQuery, PlayerListsStopAtAHundredAsRealServersDo)
{
    GameServerInfo info;
    info.players = 300;
    const std::string request("SAMP\x7F\x00\x00\x01\x61\x1E" "c", 11);
    const auto reply = answer_query(bytes(request), info);
    // The count takes bytes 11 and 12, right after the echoed header, so a shorter reply must stop
    // the test before they are read.
    ASSERT_GE(reply.size(), 13U);
    // Low byte first, 100 is 64 00; the 300 players set above would have been 2C 01.
    EXPECT_EQ(reply[11] | (reply[12] << 8), 100);
}

TEST(AnswerQuery, WhatIsNoQueryGetsNoAnswer)
{
    const GameServerInfo info;
    for (const std::string& request :
         {std::string(""), std::string("SAMP\x7F\x00\x00\x01\x61\x1E", 10), std::string("SAMQ\x7F\x00\x00\x01\x61\x1Ei", 11),
          std::string("SAMP\x7F\x00\x00\x01\x61\x1Ex", 11), std::string("SAMP\x7F\x00\x00\x01\x61\x1Ep", 11)}) {
        EXPECT_TRUE(answer_query(bytes(request), info).empty()) << request.size();
    }
}

} // namespace
} // namespace slv::devstack
