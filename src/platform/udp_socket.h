// IPv4 UDP sockets, as far as the game-server query needs them: bind, a receive time limit, one
// datagram out, one datagram in. Failures carry the system's own error text and nothing else, so
// callers can put their own words in front. A socket is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"
#include "platform/ip_address.h"

namespace slv::platform {

// One received datagram: its length (cut to the buffer's size) and where it came from.
struct ReceivedDatagram {
    std::size_t size = 0;
    Ipv4Address address{};
    std::uint16_t port = 0;
};

class UdpSocket {
public:
    // A socket bound to `address` and `port`; 0.0.0.0 and 0 mean any local interface and a port
    // the system picks.
    [[nodiscard]] static Result<UdpSocket> bind_ipv4(Ipv4Address address, std::uint16_t port);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket(); // closes the socket

    // How long a receive waits for a datagram before it fails.
    [[nodiscard]] Result<void> set_receive_timeout(std::chrono::milliseconds limit);
    [[nodiscard]] Result<std::size_t> send_to(Ipv4Address address, std::uint16_t port,
                                              std::span<const std::uint8_t> datagram);
    // Receives one datagram into `buffer`: its length (cut to the buffer's size).
    [[nodiscard]] Result<std::size_t> receive(std::span<std::uint8_t> buffer);
    // Receives one datagram into `buffer`, with its sender's IPv4 address and port.
    [[nodiscard]] Result<ReceivedDatagram> receive_from(std::span<std::uint8_t> buffer);
    [[nodiscard]] Result<std::uint16_t> local_port() const;

private:
    explicit UdpSocket(std::intptr_t handle) : m_handle(handle) {}
    void close();

    std::intptr_t m_handle; // a file descriptor, or a SOCKET on Windows
};

} // namespace slv::platform
