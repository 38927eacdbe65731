/*
 * Sends and receives IPv4 datagrams through a socket that one UdpSocket object owns at a time.
 * bind_ipv4 creates and binds it, moves pass the handle on, and -1 marks an object without one.
 * Sending and receiving start again when a signal interrupts them, and other failures come back as
 * the system's error text.
 */
#include "platform/udp_socket.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/posix/descriptor.h"
#include "platform/system_error.h"

namespace slv::platform {

using posix::descriptor;

namespace {

sockaddr_in socket_address(const Ipv4Address& address, std::uint16_t port)
{
    // The address bytes are already in network order and are copied as they stand; only the port
    // needs converting.
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    std::memcpy(&result.sin_addr.s_addr, address.data(), address.size());
    return result;
}

} // namespace

Result<UdpSocket> UdpSocket::bind_ipv4(Ipv4Address address, std::uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return fail(last_os_error_text());
    }
    // From here the object owns the descriptor, so the return after a failed bind closes it too.
    // The error text is built before that close can change errno.
    UdpSocket result(socket);
    // With port 0 the system picks a free port, which local_port then reports.
    const sockaddr_in local = socket_address(address, port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return fail(last_os_error_text());
    }
    return result;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : m_handle(other.m_handle)
{
    // Otherwise both destructors would close the same descriptor number, which by then may belong
    // to another file.
    other.m_handle = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept
{
    // Without this check, assigning an object to itself would close its socket and leave it with
    // -1.
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket()
{
    close();
}

void UdpSocket::close()
{
    if (m_handle >= 0) {
        ::close(descriptor(m_handle));
        // Makes a second close, such as the destructor's after a move, do nothing.
        m_handle = -1;
    }
}

Result<void> UdpSocket::set_receive_timeout(std::chrono::milliseconds limit)
{
    // Splits the limit into whole seconds and microseconds: 1500 ms gives 1 and 500000. A limit of
    // zero means no time limit, so a receive then waits until a datagram comes.
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (::setsockopt(descriptor(m_handle), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        return fail(last_os_error_text());
    }
    return {};
}

Result<std::size_t> UdpSocket::send_to(Ipv4Address address, std::uint16_t port,
                                       std::span<const std::uint8_t> datagram)
{
    const sockaddr_in remote = socket_address(address, port);
    for (;;) {
        const ssize_t sent = ::sendto(descriptor(m_handle), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent);
        }
        if (errno != EINTR) {
            return fail(last_os_error_text());
        }
    }
}

Result<std::size_t> UdpSocket::receive(std::span<std::uint8_t> buffer)
{
    // A signal does not restart a receive that has a time limit; try again in that case.
    for (;;) {
        // Zero is a valid result, an empty datagram, and not an end of data. A datagram longer
        // than the buffer is cut to fit and its remainder is lost. When the time limit passes,
        // recv fails with EAGAIN, which reaches the caller as an ordinary failure.
        const ssize_t received = ::recv(descriptor(m_handle), buffer.data(), buffer.size(), 0);
        if (received >= 0) {
            return static_cast<std::size_t>(received);
        }
        if (errno != EINTR) {
            return fail(last_os_error_text());
        }
    }
}

Result<ReceivedDatagram> UdpSocket::receive_from(std::span<std::uint8_t> buffer)
{
    for (;;) {
        sockaddr_in sender{};
        // recvfrom reads this as the room available and overwrites it with the size used, so each
        // attempt sets it anew.
        socklen_t sender_size = sizeof sender;
        const ssize_t received = ::recvfrom(descriptor(m_handle), buffer.data(), buffer.size(), 0,
                                            reinterpret_cast<sockaddr*>(&sender), &sender_size);
        if (received >= 0) {
            ReceivedDatagram datagram;
            datagram.size = static_cast<std::size_t>(received);
            // For any other family the address and port keep the values that ReceivedDatagram
            // starts with.
            if (sender.sin_family == AF_INET) {
                std::memcpy(datagram.address.data(), &sender.sin_addr.s_addr, datagram.address.size());
                datagram.port = ntohs(sender.sin_port);
            }
            return datagram;
        }
        if (errno != EINTR) {
            return fail(last_os_error_text());
        }
    }
}

Result<std::uint16_t> UdpSocket::local_port() const
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(descriptor(m_handle), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return fail(last_os_error_text());
    }
    return ntohs(local.sin_port);
}

} // namespace slv::platform
