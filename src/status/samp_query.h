// The live player count: one SA-MP information query over UDP to the game server that
// ipdanport.txt names, and the two counts from its reply. One attempt per call, nothing kept
// between calls. Blocking (up to the fetch's limit, the name lookup and 4 seconds of waiting
// for the reply); any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/deployment_settings.h"
#include "core/result.h"
#include "status/server_endpoint.h"

namespace slv {

inline constexpr std::string_view udp_socket_prefix = "UDP: ";
inline constexpr std::string_view udp_timeout_prefix = "UDP timeout: ";
inline constexpr std::string_view udp_send_prefix = "UDP send: ";
inline constexpr std::string_view udp_receive_prefix = "UDP recv: ";
inline constexpr std::string_view short_reply_message = "Short SA-MP query reply.";
inline constexpr std::string_view invalid_reply_message = "Invalid SA-MP query reply.";

inline constexpr std::chrono::milliseconds samp_reply_time_limit{4000};
inline constexpr std::size_t samp_reply_buffer_size = 512;

struct SampServerPopulation {
    std::uint16_t players = 0;
    std::uint16_t max_players = 0;

    bool operator==(const SampServerPopulation&) const = default;
};

// "SAMP", the four address octets, the port little-endian, 'i'.
[[nodiscard]] std::array<std::uint8_t, 11> samp_query_request(const ServerEndpoint& endpoint);

// Checks the received bytes: at least 16, "SAMP" at 0 to 3 and 'i' at 10; the counts are the
// little-endian values at 12 and 14. Nothing else is examined.
[[nodiscard]] Result<SampServerPopulation> check_samp_reply(std::span<const std::uint8_t> reply);

// Sends one query to the endpoint from a fresh socket on 0.0.0.0 and checks the one reply.
[[nodiscard]] Result<SampServerPopulation> query_samp_server(const ServerEndpoint& endpoint);

// fetch_server_endpoint, then query_samp_server.
[[nodiscard]] Result<SampServerPopulation> get_samp_server_population(const DeploymentSettings& settings);

} // namespace slv
