// Arbitrary ipdanport.txt bodies through the address parser and the IPv4 literal check, with
// the properties every answer must have.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "status/server_address.h"

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace slv;
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const auto address = parse_server_address(body);
    if (address) {
        require(!address->host.empty());
        require(address->host.find('\n') == std::string::npos);
        require(address->host.front() != '#');
        // Writing the answer back as one line gives the same answer.
        const auto again = parse_server_address(address->host + ":" + std::to_string(address->port));
        require(again.has_value() && *again == *address);
    } else {
        const std::string& message = address.error();
        require(message == empty_address_message || message == missing_colon_message
                || message == missing_host_message || message == invalid_port_message);
    }

    // An accepted IPv4 literal is in its one canonical form.
    if (const auto ipv4 = parse_ipv4_literal(body)) {
        const std::string written = std::to_string((*ipv4)[0]) + "." + std::to_string((*ipv4)[1]) + "."
                                    + std::to_string((*ipv4)[2]) + "." + std::to_string((*ipv4)[3]);
        require(written == body);
    }
    return 0;
}
