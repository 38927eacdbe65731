#include "tests/support/udp_responder.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace slv::test {

UdpResponder::UdpResponder(Handler handler) : m_handler(std::move(handler))
{
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, which getsockname then reports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        // Saved first, as close() may overwrite errno.
        const int error = errno;
        if (m_socket >= 0) {
            ::close(m_socket);
        }
        throw std::runtime_error(std::string("UDP responder: ") + std::strerror(error));
    }
    m_port = ntohs(bound.sin_port);
    m_thread = std::thread([this] { run(); });
}

UdpResponder::~UdpResponder()
{
    stop();
}

void UdpResponder::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
    }
    // Joined before the socket is closed, so the loop never polls a closed descriptor; this takes
    // up to one 50 ms poll, plus a running handler.
    m_thread.join();
    ::close(m_socket);
}

std::vector<std::string> UdpResponder::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void UdpResponder::run()
{
    // Larger than any UDP payload, so no request is cut short.
    char buffer[65536];
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                return;
            }
        }
        pollfd entry{m_socket, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        const ssize_t n = ::recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &size);
        if (n < 0) {
            continue;
        }
        const std::string request(buffer, static_cast<std::size_t>(n));
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the reply is sent: a client that holds its answer finds its request
            // in requests().
            m_requests.push_back(request);
        }
        if (const auto reply = m_handler(request)) {
            ::sendto(m_socket, reply->data(), reply->size(), 0, reinterpret_cast<const sockaddr*>(&sender), size);
        }
    }
}

std::string samp_info_reply(std::string_view request, std::uint16_t players, std::uint16_t max_players)
{
    std::string reply = "SAMP";
    // Echoes bytes 4 to 9 of the request. The min keeps substr from throwing on a request under 4
    // bytes, and the resize fills up with zeros: 7 bytes give 3 echoed and 3 zeros.
    std::string echoed(request.substr(std::min<std::size_t>(4, request.size()), 6));
    echoed.resize(6, '\0');
    reply += echoed;
    reply += 'i';
    reply += '\0'; // no password
    for (const std::uint16_t value : {players, max_players}) {
        // Low byte first: 300 goes out as 2c 01.
        reply += static_cast<char>(value & 0xff);
        reply += static_cast<char>(value >> 8);
    }
    for (const std::string_view text : {"Solvane Roleplay", "Roleplay", "English"}) {
        const auto length = static_cast<std::uint32_t>(text.size());
        // The length goes before the text as four bytes, low byte first: "Roleplay" gets 08 00 00
        // 00.
        for (int shift = 0; shift < 32; shift += 8) {
            reply += static_cast<char>((length >> shift) & 0xff);
        }
        reply += text;
    }
    return reply;
}

UdpResponder::Handler samp_server(std::uint16_t players, std::uint16_t max_players)
{
    return [players, max_players](std::string_view request) -> std::optional<std::string> {
        return samp_info_reply(request, players, max_players);
    };
}

} // namespace slv::test
