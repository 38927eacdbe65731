#include "status/samp_query.h"

#include <array>
#include <string>

#include "platform/udp_socket.h"

namespace slv {

Result<SampServerPopulation> query_samp_server(const ServerEndpoint& endpoint)
{
    auto socket = platform::UdpSocket::bind_ipv4({0, 0, 0, 0}, 0);
    if (!socket) {
        return fail(std::string(udp_socket_prefix) + socket.error());
    }
    if (auto limited = socket->set_receive_timeout(samp_reply_time_limit); !limited) {
        return fail(std::string(udp_timeout_prefix) + limited.error());
    }
    const auto request = samp_query_request(endpoint);
    if (auto sent = socket->send_to(endpoint.address, endpoint.port, request); !sent) {
        return fail(std::string(udp_send_prefix) + sent.error());
    }
    std::array<std::uint8_t, samp_reply_buffer_size> buffer{};
    auto received = socket->receive(buffer);
    if (!received) {
        return fail(std::string(udp_receive_prefix) + received.error());
    }
    return check_samp_reply(std::span<const std::uint8_t>(buffer.data(), *received));
}

Result<SampServerPopulation> get_samp_server_population(const DeploymentSettings& settings)
{
    auto endpoint = fetch_server_endpoint(settings);
    if (!endpoint) {
        return fail(endpoint.error());
    }
    return query_samp_server(*endpoint);
}

} // namespace slv
