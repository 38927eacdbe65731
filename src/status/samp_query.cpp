#include "status/samp_query.h"

#include <algorithm>
#include <array>
#include <chrono>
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
    // Anyone can send to our port; only the queried server's reply counts. Others are dropped
    // and the wait goes on for what is left of the time limit.
    const auto deadline = std::chrono::steady_clock::now() + samp_reply_time_limit;
    std::array<std::uint8_t, samp_reply_buffer_size> buffer{};
    for (;;) {
        auto received = socket->receive_from(buffer);
        if (!received) {
            return fail(std::string(udp_receive_prefix) + received.error());
        }
        if (received->address == endpoint.address && received->port == endpoint.port) {
            return check_samp_reply(std::span<const std::uint8_t>(buffer.data(), received->size));
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At least a millisecond, so that an exhausted limit ends in the system's own time-out
        // failure, as a silent server does.
        if (auto limited = socket->set_receive_timeout(std::max(left, std::chrono::milliseconds(1))); !limited) {
            return fail(std::string(udp_timeout_prefix) + limited.error());
        }
    }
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
