/*
 * Wraps one IPv4 UDP socket that has a single owner: binding creates it, moving hands it over and
 * destruction closes it. Sending and receiving translate between the caller's address, port and
 * byte spans and the Winsock structures, and failures come back as the system's error text.
 * Receiving also smooths over two Windows habits, the error for an oversized datagram and the
 * reset caused by an earlier send.
 */
#include "platform/udp_socket.h"

#include <climits>
#include <cstring>

#include "platform/system_error.h"
#include "platform/win32/winsock.h"

namespace slv::platform {

namespace {

// The address bytes are already in network order and are copied as they are, while the port is
// swapped: 7777 is 0x1E61 and goes out as 1E 61.
sockaddr_in socket_address(const Ipv4Address& address, std::uint16_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    std::memcpy(&result.sin_addr.s_addr, address.data(), address.size());
    return result;
}

SOCKET socket_of(std::intptr_t handle)
{
    return static_cast<SOCKET>(handle);
}

// INVALID_SOCKET has all bits set, so it becomes the same -1 when cast to a signed handle.
constexpr std::intptr_t no_socket = -1;

// Must run before any other Winsock call on this thread, which could replace the stored code.
std::string last_socket_error_text()
{
    return os_error_text(WSAGetLastError());
}

// Winsock takes lengths as int; a larger span is cut to INT_MAX rather than turning negative in
// the cast.
int buffer_length(std::size_t size)
{
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

} // namespace

Result<UdpSocket> UdpSocket::bind_ipv4(Ipv4Address address, std::uint16_t port)
{
    if (!win32::winsock_ready()) {
        return fail(os_error_text(WSANOTINITIALISED));
    }
    // An overlapped socket, as socket() would make: Wine honours SO_RCVTIMEO only on those.
    const SOCKET socket = WSASocketW(
        AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return fail(last_socket_error_text());
    }
    // Ownership starts before the bind, so a failed bind still closes the socket. The error text
    // is built before that close runs and so reports the bind's own error.
    UdpSocket result(static_cast<std::intptr_t>(socket));
    const sockaddr_in local = socket_address(address, port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return fail(last_socket_error_text());
    }
    return result;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : m_handle(other.m_handle)
{
    other.m_handle = no_socket;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept
{
    // Without this test a self-move would close the socket and lose the handle.
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        other.m_handle = no_socket;
    }
    return *this;
}

UdpSocket::~UdpSocket()
{
    close();
}

void UdpSocket::close()
{
    if (m_handle != no_socket) {
        ::closesocket(socket_of(m_handle));
        // Marks the object as empty, which makes a second close, such as the destructor's, do
        // nothing.
        m_handle = no_socket;
    }
}

// To Winsock a timeout of 0 means waiting without end, so zero and negative limits become 1 ms,
// the shortest real wait.
Result<void> UdpSocket::set_receive_timeout(std::chrono::milliseconds limit)
{
    // Winsock takes the time limit in milliseconds, as a DWORD.
    const DWORD value = limit.count() <= 0 ? 1 : static_cast<DWORD>(limit.count());
    if (::setsockopt(
            socket_of(m_handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value)
        != 0) {
        return fail(last_socket_error_text());
    }
    return {};
}

Result<std::size_t> UdpSocket::send_to(
    Ipv4Address address, std::uint16_t port, std::span<const std::uint8_t> datagram)
{
    const sockaddr_in remote = socket_address(address, port);
    const int sent = ::sendto(socket_of(m_handle), reinterpret_cast<const char*>(datagram.data()),
        buffer_length(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    if (sent == SOCKET_ERROR) {
        return fail(last_socket_error_text());
    }
    return static_cast<std::size_t>(sent);
}

Result<std::size_t> UdpSocket::receive(std::span<std::uint8_t> buffer)
{
    auto datagram = receive_from(buffer);
    if (!datagram) {
        return fail(datagram.error());
    }
    return datagram->size;
}

Result<ReceivedDatagram> UdpSocket::receive_from(std::span<std::uint8_t> buffer)
{
    for (;;) {
        // Both are set again on each pass, because recvfrom writes to them and reads the size as
        // the room available.
        sockaddr_in sender{};
        int sender_size = sizeof sender;
        const int received = ::recvfrom(socket_of(m_handle), reinterpret_cast<char*>(buffer.data()),
            buffer_length(buffer.size()), 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
        // Zero is a success here: UDP allows empty datagrams, and it does not mean that the peer
        // closed.
        if (received != SOCKET_ERROR) {
            ReceivedDatagram datagram;
            datagram.size = static_cast<std::size_t>(received);
            if (sender.sin_family == AF_INET) {
                std::memcpy(datagram.address.data(), &sender.sin_addr.s_addr, datagram.address.size());
                datagram.port = ntohs(sender.sin_port);
            }
            return datagram;
        }
        const int error = WSAGetLastError();
        // Unlike Linux, Windows cuts a datagram larger than the buffer with an error; the
        // caller gets the part that fits, as it does there.
        if (error == WSAEMSGSIZE) {
            ReceivedDatagram datagram;
            // A datagram of 600 bytes read into a buffer of 512 returns 512, the same size as one
            // that fits exactly.
            datagram.size = buffer.size();
            std::memcpy(datagram.address.data(), &sender.sin_addr.s_addr, datagram.address.size());
            datagram.port = ntohs(sender.sin_port);
            return datagram;
        }
        // An ICMP "port unreachable" from an earlier send shows up here as a reset; it says
        // nothing about the datagram being waited for.
        if (error != WSAECONNRESET) {
            // An expired receive timeout leaves here as well, as the text of its Winsock error; a
            // reset goes round the loop and waits again.
            return fail(os_error_text(error));
        }
    }
}

Result<std::uint16_t> UdpSocket::local_port() const
{
    // After a bind to port 0 this yields the port that the system picked.
    sockaddr_in local{};
    int size = sizeof local;
    if (::getsockname(socket_of(m_handle), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return fail(last_socket_error_text());
    }
    return ntohs(local.sin_port);
}

} // namespace slv::platform
