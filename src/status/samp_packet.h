// The two datagrams of the SA-MP information query as far as the launcher reads them: the
// 11-byte request and the check of a reply, which yields the two player counts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "status/server_endpoint.h"

namespace slv {

inline constexpr std::string_view short_reply_message = "Short SA-MP query reply.";
inline constexpr std::string_view invalid_reply_message = "Invalid SA-MP query reply.";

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

} // namespace slv
