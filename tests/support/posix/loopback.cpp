/*
 * Builds the loopback fixtures from raw sockets. Both the full listener and the proxy get their
 * socket from listen_on_loopback, which reads back the port the system picked. The proxy runs one
 * accepting thread plus one thread per client; each of these reads a CONNECT head, connects to the
 * target and then copies bytes both ways. m_mutex guards the stop flag, the target list and the
 * open sockets, and stop() works by setting the flag, shutting the sockets down and then joining.
 */
#include "tests/support/loopback.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace slv::test {

namespace {

sockaddr_in loopback_address(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Begins a connection without waiting for the handshake; the caller owns the returned socket and
// learns the outcome by polling it.
int start_connect(std::uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    const sockaddr_in address = loopback_address(port);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(socket);
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    return socket;
}

// A non-blocking socket turns writable when its handshake completes, so false after the wait means
// the connection is still pending.
bool becomes_writable(int socket, int milliseconds)
{
    pollfd entry{socket, POLLOUT, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

} // namespace

void ignore_broken_pipes()
{
    // The setting holds for the whole process; a write to a closed connection then returns EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
}

std::pair<int, std::uint16_t> listen_on_loopback(int backlog)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    // Port 0 lets the system choose; getsockname below tells which one it took.
    const sockaddr_in address = loopback_address(0);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(socket, backlog) != 0
        || ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(socket);
        throw std::runtime_error(std::string("listening on 127.0.0.1: ") + std::strerror(error));
    }
    return {socket, ntohs(bound.sin_port)};
}

std::uint16_t closed_loopback_port()
{
    // No connection is ever made to this listener, so closing it leaves the port refusing at once.
    const auto [socket, port] = listen_on_loopback(1);
    ::close(socket);
    return port;
}

FullBacklogListener::FullBacklogListener()
{
    // A backlog of 0 still lets Linux queue a connection, so the probes below have to fill it.
    std::tie(m_listener, m_port) = listen_on_loopback(0);
    // Fill the queue until a new attempt visibly hangs.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int probe = start_connect(m_port);
        m_fillers.push_back(probe);
        // If the first probe connects and the second is still pending after 300 ms, both stay in
        // m_fillers and the queue stays full for the object's life.
        if (!becomes_writable(probe, 300)) {
            return;
        }
    }
    // A constructor that throws gets no destructor call, so the sockets are closed here.
    for (const int socket : m_fillers) {
        ::close(socket);
    }
    ::close(m_listener);
    throw std::runtime_error("full-backlog listener: the system keeps accepting connections");
}

FullBacklogListener::~FullBacklogListener()
{
    for (const int socket : m_fillers) {
        ::close(socket);
    }
    ::close(m_listener);
}

ConnectProxy::ConnectProxy()
{
    ignore_broken_pipes();
    std::tie(m_listener, m_port) = listen_on_loopback(16);
    m_accept_thread = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy()
{
    stop();
}

void ConnectProxy::stop()
{
    {
        // The lock ends with this block: the threads joined below need the mutex themselves to
        // finish.
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
        // Shutdown wakes a thread blocked in recv but leaves the descriptor open, so closing
        // remains the tunnel's own task.
        for (const int socket : m_open_sockets) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    // Joined first because accept_loop is what appends to m_threads; after this the vector can be
    // walked without the lock.
    m_accept_thread.join();
    ::close(m_listener);
    for (auto& thread : m_threads) {
        thread.join();
    }
}

std::vector<std::string> ConnectProxy::targets() const
{
    std::lock_guard lock(m_mutex);
    return m_targets;
}

void ConnectProxy::accept_loop()
{
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                return;
            }
        }
        pollfd entry{m_listener, POLLIN, 0};
        // The 50 ms limit brings the loop back to the stop flag even when no client comes.
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::lock_guard lock(m_mutex);
        m_open_sockets.push_back(client);
        m_threads.emplace_back([this, client] { tunnel(client); });
    }
}

void ConnectProxy::tunnel(int client)
{
    int upstream = -1;
    // Removing and closing happen under one lock, so stop() cannot shut down a number the system
    // has already given to another socket. An upstream still at -1 is skipped.
    auto close_all = [&] {
        std::lock_guard lock(m_mutex);
        for (const int socket : {client, upstream}) {
            if (socket >= 0) {
                m_open_sockets.erase(std::remove(m_open_sockets.begin(), m_open_sockets.end(), socket),
                                     m_open_sockets.end());
                ::close(socket);
            }
        }
    };

    std::string head;
    char chunk[16384];
    // TCP may deliver the request head in pieces, so reading goes on until the blank line that
    // ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) {
            close_all();
            return;
        }
        head.append(chunk, static_cast<std::size_t>(n));
    }
    // "CONNECT 127.0.0.1:443 HTTP/1.1"
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    const std::string target = head.substr(first_space + 1, second_space - first_space - 1);
    const auto colon = target.rfind(':');
    if (head.rfind("CONNECT ", 0) != 0 || colon == std::string::npos) {
        ::send(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n", 54, MSG_NOSIGNAL);
        close_all();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        // Recorded before connecting, so targets() also lists those that could not be reached.
        m_targets.push_back(target);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &found) != 0) {
        close_all();
        return;
    }
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = upstream >= 0 && ::connect(upstream, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    {
        std::lock_guard lock(m_mutex);
        if (upstream >= 0) {
            // Listed even when connecting failed, so that close_all finds and closes it the same
            // way.
            m_open_sockets.push_back(upstream);
        }
    }
    if (!connected) {
        ::send(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", 48, MSG_NOSIGNAL);
        close_all();
        return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, established.data(), established.size(), MSG_NOSIGNAL);
    // Bytes the client sent after its request head belong to the tunnel.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (!early.empty()) {
        ::send(upstream, early.data(), early.size(), MSG_NOSIGNAL);
    }

    pollfd entries[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (;;) {
        // Waking every 100 ms lets the stop flag be seen on an idle tunnel; after a timeout
        // revents is zero for both sides and nothing is read.
        if (::poll(entries, 2, 100) < 0) {
            break;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                break;
            }
        }
        bool open = true;
        for (int side = 0; side < 2 && open; ++side) {
            if ((entries[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = ::recv(entries[side].fd, chunk, sizeof chunk, 0);
            // The end of either side ends the whole tunnel; there is no half-closed state.
            if (n <= 0) {
                open = false;
                break;
            }
            const int other = entries[1 - side].fd;
            ssize_t sent = 0;
            // send may take only part: if 1000 of 1500 bytes go out, the next round sends the 500
            // starting at chunk + 1000.
            while (sent < n) {
                const ssize_t m = ::send(other, chunk + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) {
                    open = false;
                    break;
                }
                sent += m;
            }
        }
        if (!open) {
            break;
        }
    }
    close_all();
}

} // namespace slv::test
