// IP addresses as the network services of platform/ take and give them: the octets in network
// order, so a.b.c.d is {a, b, c, d}.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

namespace slv::platform {

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

} // namespace slv::platform
