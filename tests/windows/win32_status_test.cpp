// The player count over Winsock: the address file from the run's nginx (https_server.sh serves
// the files a test writes into its www folder) and a SA-MP server played by a UDP socket of
// this program on 127.0.0.1.
#include "status/samp_query.h"

#include <gtest/gtest.h>

#include <array>
#include <future>

#include "platform/files.h"
#include "platform/udp_socket.h"
#include "tests/windows/https_fixture.h"

namespace slv {
namespace {

// Answers one query with the given counts, as a SA-MP server does: "SAMP", the six echoed
// address and port bytes, "i", the password flag, the counts and three length-prefixed texts.
std::string answer_one_query(platform::UdpSocket& server, std::uint16_t players, std::uint16_t max_players)
{
    std::array<std::uint8_t, 512> buffer{};
    auto request = server.receive_from(buffer);
    if (!request) {
        return request.error();
    }
    const std::string query(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(request->size));
    std::string reply = "SAMP" + query.substr(4, 6) + "i";
    reply += '\0';
    for (const std::uint16_t value : {players, max_players}) {
        reply += static_cast<char>(value & 0xff);
        reply += static_cast<char>(value >> 8);
    }
    for (const std::string_view text : {"Solvane Roleplay", "Roleplay", "English"}) {
        reply += static_cast<char>(text.size());
        reply.append(3, '\0');
        reply += text;
    }
    const std::vector<std::uint8_t> datagram(reply.begin(), reply.end());
    auto sent = server.send_to(request->address, request->port, datagram);
    return sent ? query : sent.error();
}

TEST(WinsockPlayerCount, FetchesTheAddressThenQueriesTheServer)
{
    auto server = platform::UdpSocket::bind_ipv4({127, 0, 0, 1}, 0);
    ASSERT_TRUE(server) << server.error();
    const std::uint16_t port = server->local_port().value();
    ASSERT_TRUE(platform::write_file_atomic(
        test::https_update_files() / "ipdanport.txt", "127.0.0.1:" + std::to_string(port) + "\n"));

    auto answered = std::async(std::launch::async, [&server] { return answer_one_query(*server, 12, 500); });
    EXPECT_EQ(get_samp_server_population(test::https_server_settings()), (SampServerPopulation{12, 500}));
    const auto request = samp_query_request({{127, 0, 0, 1}, port});
    EXPECT_EQ(answered.get(), std::string(request.begin(), request.end()));
}

} // namespace
} // namespace slv
