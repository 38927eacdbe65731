/*
 * Leads from the deployment settings to an IPv4 address and a port. fetch_server_endpoint gets the
 * address file, gives its text to parse_server_address and the host found there to
 * resolve_server_ipv4. Each step needs the result of the one before, so the first failure ends the
 * call.
 */
#include "status/server_endpoint.h"

#include <chrono>
#include <string>
#include <variant>

#include "net/http_client.h"
#include "platform/resolver.h"
#include "status/server_address.h"

namespace slv {

Result<platform::Ipv4Address> resolve_server_ipv4(std::string_view host)
{
    if (const auto literal = parse_ipv4_literal(host)) {
        return *literal;
    }
    // Caught before the resolver, so that an IPv6 literal costs no lookup and gets the plain
    // message.
    if (platform::is_ipv6_literal(host)) {
        return fail(std::string(no_ipv4_message));
    }
    // A resolver that never answers must not hold a worker longer than the fetch could.
    auto addresses = platform::resolve_host(host, std::chrono::seconds(server_address_time_limit_seconds));
    if (!addresses) {
        return fail(std::string(lookup_failed_prefix) + addresses.error());
    }
    for (const auto& address : *addresses) {
        if (const auto* ipv4 = std::get_if<platform::Ipv4Address>(&address)) {
            return *ipv4;
        }
    }
    // Reached when the lookup worked but its list holds no IPv4 address, or nothing at all; a
    // lookup that failed has its own prefix above.
    return fail(std::string(no_ipv4_message));
}

Result<ServerEndpoint> fetch_server_endpoint(const DeploymentSettings& settings)
{
    auto client = make_http_client(settings, server_address_time_limit_seconds);
    if (!client) {
        return fail(client.error());
    }
    // The status of the reply is not looked at: whatever body arrives is the file.
    auto reply = client->get(update_file_url(settings, server_address_file));
    if (!reply) {
        return fail(std::string(address_fetch_failed_message));
    }
    auto body = reply->text();
    if (!body) {
        return fail(std::string(address_read_failed_message));
    }
    auto address = parse_server_address(*body);
    if (!address) {
        // The parser's message goes on unchanged, so the caller can tell an empty file from a bad
        // port.
        return fail(address.error());
    }
    auto ipv4 = resolve_server_ipv4(address->host);
    if (!ipv4) {
        return fail(ipv4.error());
    }
    return ServerEndpoint{*ipv4, address->port};
}

} // namespace slv
