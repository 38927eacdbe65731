#include "platform/resolver.h"

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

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

Result<std::vector<IpAddress>> resolve_host(std::string_view host, std::chrono::milliseconds limit)
{
    // getaddrinfo has no time limit of its own; the system's resolver may retry for much
    // longer than a caller can wait. The lookup runs on a detached thread that shares this
    // state with the caller, so either may be the last to let go of it.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<std::vector<IpAddress>>> answer;
    };
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, name = std::string(host)] {
            auto answer = resolve_host(name);
            const std::lock_guard lock(lookup->mutex);
            lookup->answer = std::move(answer);
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        return fail(error.code().message());
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, limit, [&lookup] { return lookup->answer.has_value(); })) {
        return fail(gai_strerror(EAI_AGAIN));
    }
    return std::move(*lookup->answer);
}

bool is_ipv6_literal(std::string_view host)
{
    const std::string text(host);
    in6_addr address{};
    return text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

} // namespace slv::platform
