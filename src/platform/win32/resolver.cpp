/*
 * Turns host names into IPv4 and IPv6 addresses through the Windows resolver, and tells whether a
 * text is an IPv6 address. The plain lookup blocks for as long as the system takes; the overload
 * with a limit runs that same lookup on a thread of its own and waits for the answer. All of it
 * rests on the Winsock start-up, whose one result the whole process shares.
 */
#include "platform/resolver.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/system_error.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/winsock.h"

namespace slv::platform {

namespace win32 {

bool winsock_ready()
{
    // Never cleaned up: sockets may live until the process ends.
    static const bool ready = [] {
        // Initialising a static local runs once even when several threads arrive together. A
        // failed start is remembered as well and not tried again.
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

} // namespace win32

Result<std::vector<IpAddress>> resolve_host(std::string_view host)
{
    if (!win32::winsock_ready()) {
        return fail(os_error_text(WSANOTINITIALISED));
    }
    const std::string name(host);
    // c_str() ends at the first null, so "a\0b" would be looked up as "a"; such a name is reported
    // as not found instead.
    if (name.find('\0') != std::string::npos) {
        return fail(os_error_text(WSAHOST_NOT_FOUND));
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    ADDRINFOW* found = nullptr;
    const std::wstring wide = win32::to_wide(name);
    const int code = GetAddrInfoW(wide.c_str(), nullptr, &hints, &found);
    if (code != 0) {
        return fail(os_error_text(code));
    }
    std::vector<IpAddress> addresses;
    for (const ADDRINFOW* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            Ipv4Address address{};
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            // Both sides hold the address in network byte order, so the bytes are copied without
            // swapping.
            std::memcpy(address.data(), &ipv4->sin_addr, address.size());
            addresses.emplace_back(address);
        } else if (entry->ai_family == AF_INET6) {
            Ipv6Address address{};
            const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            std::memcpy(address.data(), &ipv6->sin6_addr, address.size());
            addresses.emplace_back(address);
        }
    }
    FreeAddrInfoW(found);
    return addresses;
}

Result<std::vector<IpAddress>> resolve_host(std::string_view host, std::chrono::milliseconds limit)
{
    // The lookup runs on a detached thread that shares this state with the caller, so either may
    // be the last to let go of it.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<std::vector<IpAddress>>> answer;
    };
    auto lookup = std::make_shared<Lookup>();
    try {
        // The name is copied because the caller's view may be gone while the thread still runs.
        // The call with one argument picks the blocking overload, and it finishes before the mutex
        // is taken, so the caller's timed wait is not held up by the lookup.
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
    // The predicate covers an answer stored before the wait began as well as spurious wake-ups.
    // With a limit of 5000 ms and a lookup of 8000 ms, the caller gets the "try again" text at
    // 5000, and the thread later stores its answer in state that it alone still owns.
    if (!lookup->done.wait_for(lock, limit, [&lookup] { return lookup->answer.has_value(); })) {
        return fail(os_error_text(WSATRY_AGAIN));
    }
    return std::move(*lookup->answer);
}

bool is_ipv6_literal(std::string_view host)
{
    // False is also the answer when Winsock cannot start, so it does not prove that the text is
    // something else.
    if (!win32::winsock_ready()) {
        return false;
    }
    const std::string text(host);
    IN6_ADDR address{};
    return text.find('\0') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

} // namespace slv::platform
