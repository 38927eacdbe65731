// The game server's endpoint for the player count: ipdanport.txt fetched from the update server,
// its address line parsed and the host resolved to one IPv4 address. Nothing is cached; each
// call fetches and resolves anew. Blocking; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/deployment_settings.h"
#include "core/result.h"
#include "platform/ip_address.h"

namespace slv {

inline constexpr std::string_view server_address_file = "ipdanport.txt";
inline constexpr int server_address_time_limit_seconds = 15;

inline constexpr std::string_view address_fetch_failed_message = "Unable to fetch ipdanport config for player count.";
inline constexpr std::string_view address_read_failed_message = "Unable to read ipdanport config for player count.";
inline constexpr std::string_view lookup_failed_prefix = "Server hostname lookup failed: ";
inline constexpr std::string_view no_ipv4_message = "Server has no IPv4 address for player count.";

struct ServerEndpoint {
    platform::Ipv4Address address{};
    std::uint16_t port = 0; // as written in the file

    bool operator==(const ServerEndpoint&) const = default;
};

// An IPv4 literal as it is; an IPv6 literal has no IPv4 address; anything else goes to the
// system's resolver, and the first IPv4 address in its order is taken. The lookup has the same
// time limit as the fetch of the address file.
[[nodiscard]] Result<platform::Ipv4Address> resolve_server_ipv4(std::string_view host);

// Fetch, parse, resolve. The HTTP client's own failure texts are dropped in favour of this
// module's, except when the client cannot even be made.
[[nodiscard]] Result<ServerEndpoint> fetch_server_endpoint(const DeploymentSettings& settings);

} // namespace slv
