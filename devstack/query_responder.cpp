/*
 * Answers game server queries over UDP. start() binds a loopback socket and launches a thread;
 * run() waits there for datagrams, passes each to answer_query(), sends back the bytes it returns
 * and logs the exchange. answer_query() works from its arguments alone, so it needs no socket or
 * thread. The two threads share the socket, the stop flag and the server information, which stays
 * unchanged after construction. Once the thread runs, the socket is closed only after the thread
 * has been joined.
 */
#include "devstack/query_responder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// The stack runs on the development machine only, so it speaks to the socket API directly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devstack/stack_config.h"
#include "platform/system_error.h"

namespace slv::devstack {

namespace {

// 4 + 4 + 2 + 1 bytes, which puts the opcode at index 10.
constexpr std::size_t header_size = 11; // "SAMP", address, port, opcode
constexpr std::size_t ping_size = 15;   // the header and four bytes the server echoes
// Real servers stop listing players in 'c' and 'd' replies beyond this many.
constexpr std::uint16_t listed_players_limit = 100;

// Low byte first, whatever the machine's own byte order: 300 (0x012C) goes out as 2C 01.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
}

void put_long_string(std::vector<std::uint8_t>& out, const std::string& text)
{
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The length prefix is a single byte, so longer text is cut at 255 bytes. Without the cut, 300
// bytes of text would announce a length of 44 and the reader would lose its place.
void put_short_string(std::vector<std::uint8_t>& out, const std::string& text)
{
    const auto size = std::min<std::size_t>(text.size(), 255);
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

std::string player_name(std::uint16_t index)
{
    return "Demo_Player_" + std::to_string(index + 1);
}

} // namespace

std::vector<std::uint8_t> answer_query(std::span<const std::uint8_t> request, const GameServerInfo& info)
{
    // The size test must come first: memcmp, the opcode read and the header copy below all rely on
    // these eleven bytes being there.
    if (request.size() < header_size || std::memcmp(request.data(), "SAMP", 4) != 0) {
        return {};
    }
    const char opcode = static_cast<char>(request[10]);
    std::vector<std::uint8_t> out(request.begin(), request.begin() + header_size);
    // Only the lists are capped: with 150 players, 'i' reports 150 while 'c' and 'd' carry 100
    // entries. The cap also keeps each index within the one-byte id of a 'd' entry.
    const auto listed = std::min(info.players, listed_players_limit);
    switch (opcode) {
    case 'i':
        out.push_back(0); // no password
        put_u16(out, info.players);
        put_u16(out, info.slots);
        put_long_string(out, info.host_name);
        put_long_string(out, info.game_mode);
        put_long_string(out, info.language);
        return out;
    case 'r': {
        const std::pair<const char*, const char*> rules[] = {
            {"lagcomp", "On"}, {"mapname", "San Andreas"}, {"version", "0.3.7-R2"},
            {"weather", "10"}, {"weburl", "127.0.0.1"},    {"worldtime", "12:00"},
        };
        put_u16(out, static_cast<std::uint16_t>(std::size(rules)));
        for (const auto& [name, value] : rules) {
            put_short_string(out, name);
            put_short_string(out, value);
        }
        return out;
    }
    case 'c':
        put_u16(out, listed);
        for (std::uint16_t i = 0; i < listed; ++i) {
            put_short_string(out, player_name(i));
            put_u32(out, static_cast<std::uint32_t>(i * 10));
        }
        return out;
    case 'd':
        put_u16(out, listed);
        for (std::uint16_t i = 0; i < listed; ++i) {
            // The whole entry for index 3 is id 3, "Demo_Player_4", 30 and 33.
            out.push_back(static_cast<std::uint8_t>(i));
            put_short_string(out, player_name(i));
            put_u32(out, static_cast<std::uint32_t>(i * 10));
            put_u32(out, 30U + i);
        }
        return out;
    case 'p':
        // The check at the top covers the header only; without this one, the copy of bytes 11 to
        // 14 could run past the request's end.
        if (request.size() < ping_size) {
            return {};
        }
        out.insert(out.end(), request.begin() + header_size, request.begin() + ping_size);
        return out;
    default:
        // An empty vector is how run() learns that there is nothing to send.
        return {};
    }
}

QueryResponder::QueryResponder(GameServerInfo info, RequestLog& log) : m_info(std::move(info)), m_log(log) {}

QueryResponder::~QueryResponder()
{
    stop();
}

Result<std::uint16_t> QueryResponder::start(std::uint16_t port)
{
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        return fail("game server: " + platform::last_os_error_text());
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(loopback_address).c_str(), &address.sin_addr);
    if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Read before close(), which may overwrite errno.
        const std::string error = platform::last_os_error_text();
        ::close(m_socket);
        m_socket = -1;
        return fail("game server: cannot listen on " + std::string(loopback_address) + ":" + std::to_string(port) +
                    " (UDP): " + error);
    }
    // With port 0 the system chose the port at bind, so the bound address is read back to learn
    // it.
    socklen_t length = sizeof address;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    // Cleared before the thread exists; after an earlier stop() the flag is still true and run()
    // would return at once.
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
    return ntohs(address.sin_port);
}

void QueryResponder::stop()
{
    // Not joinable means never started or already stopped, so a repeated call, or the destructor
    // after stop(), does nothing here.
    if (m_thread.joinable()) {
        m_stopping = true;
        m_thread.join();
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

void QueryResponder::run()
{
    std::uint8_t buffer[2048];
    while (!m_stopping) {
        // A short wait, so stop() is noticed without closing the socket under the thread.
        pollfd waiting{m_socket, POLLIN, 0};
        // 0 is a timeout and a negative value an error; both go back to test the flag. An idle
        // thread therefore notices stop() within about 100 ms.
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t got = ::recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (got < 0) {
            continue;
        }
        const auto request = std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got));
        const auto reply = answer_query(request, m_info);
        char from_text[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
        const std::string who = std::string(from_text) + ":" + std::to_string(ntohs(from.sin_port));
        if (reply.empty()) {
            m_log.line("game-server query from " + who + " (" + std::to_string(got) + " bytes) ignored");
            continue;
        }
        ::sendto(m_socket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_length);
        // A non-empty reply proves that the request held at least eleven bytes, so index 10
        // exists.
        m_log.line("game-server query '" + std::string(1, static_cast<char>(request[10])) + "' from " + who + " answered (" +
                   std::to_string(reply.size()) + " bytes)");
    }
}

} // namespace slv::devstack
