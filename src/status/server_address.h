// The game server's address as the update server publishes it in ipdanport.txt: the first line
// that is neither blank nor a comment, "host:port". Pure text handling, no lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/ip_address.h"

namespace slv {

inline constexpr std::string_view empty_address_message = "ipdanport is empty.";
inline constexpr std::string_view missing_colon_message = "ipdanport must contain host:port (e.g. 1.2.3.4:7777).";
inline constexpr std::string_view missing_host_message = "Missing host in ipdanport.";
inline constexpr std::string_view invalid_port_message = "Invalid port in ipdanport.";

struct ServerAddress {
    std::string host; // trimmed; a name, an IPv4 address or anything else before the last colon
    std::uint16_t port = 0;

    bool operator==(const ServerAddress&) const = default;
};

// Lines end at line feeds and are trimmed of Unicode white space; blank lines and lines starting
// with '#' are skipped. In the first other line the last ':' splits host from port; the port is
// decimal, with an optional single '+', leading zeros allowed, at most 65535.
[[nodiscard]] Result<ServerAddress> parse_server_address(std::string_view body);

// Four decimal numbers 0 to 255 joined by dots, none with a leading zero, nothing else.
[[nodiscard]] std::optional<platform::Ipv4Address> parse_ipv4_literal(std::string_view host);

} // namespace slv
