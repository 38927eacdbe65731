// The live player count: one SA-MP information query over UDP to the game server that
// ipdanport.txt names, and the two counts from its reply. One attempt per call, nothing kept
// between calls. Blocking (up to the fetch's limit, the name lookup and 4 seconds of waiting
// for the reply); any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/deployment_settings.h"
#include "core/result.h"
#include "status/samp_packet.h"
#include "status/server_endpoint.h"

namespace slv {

inline constexpr std::string_view udp_socket_prefix = "UDP: ";
inline constexpr std::string_view udp_timeout_prefix = "UDP timeout: ";
inline constexpr std::string_view udp_send_prefix = "UDP send: ";
inline constexpr std::string_view udp_receive_prefix = "UDP recv: ";

inline constexpr std::chrono::milliseconds samp_reply_time_limit{4000};
inline constexpr std::size_t samp_reply_buffer_size = 512;

// Sends one query to the endpoint from a fresh socket on 0.0.0.0 and checks the one reply.
[[nodiscard]] Result<SampServerPopulation> query_samp_server(const ServerEndpoint& endpoint);

// fetch_server_endpoint, then query_samp_server.
[[nodiscard]] Result<SampServerPopulation> get_samp_server_population(const DeploymentSettings& settings);

} // namespace slv
