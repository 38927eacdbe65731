#include "platform/resolver.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/system_error.h"

namespace slv::platform {

Result<std::vector<IpAddress>> resolve_host(std::string_view host)
{
    const std::string name(host);
    if (name.find('\0') != std::string::npos) {
        return fail(gai_strerror(EAI_NONAME));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (code != 0) {
        return fail(code == EAI_SYSTEM ? last_os_error_text() : std::string(gai_strerror(code)));
    }
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            Ipv4Address address{};
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            std::memcpy(address.data(), &ipv4->sin_addr, address.size());
            addresses.emplace_back(address);
        } else if (entry->ai_family == AF_INET6) {
            Ipv6Address address{};
            const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            std::memcpy(address.data(), &ipv6->sin6_addr, address.size());
            addresses.emplace_back(address);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

bool is_ipv6_literal(std::string_view host)
{
    const std::string text(host);
    in6_addr address{};
    return text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

} // namespace slv::platform
