/*
 * One thread polls the listener and gives each accepted socket a thread of its own, which does the
 * handshake, runs the test's handler and closes the socket. The mutex guards the stop flag, the
 * list of open sockets and the list of handler threads. Stopping sets the flag, shuts the sockets
 * down to end blocked reads and writes, and signals the condition variable to end waits; only then
 * are the threads joined. The ready-made handlers at the end are short scripts of read, send,
 * pause, stall and drop.
 */
#include "tests/support/raw_tls_server.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/loopback.h"

namespace slv::test {

namespace {

SSL* as_ssl(void* ssl)
{
    return static_cast<SSL*>(ssl);
}

// The Content-Length value, or 0 when the head has none. The search includes the line break before
// the name, so "X-Content-Length:" does not match; with it the pattern is 17 characters, hence the
// offset. std::stoull skips the blank after the colon and stops at the line's end.
std::size_t announced_length(std::string_view head)
{
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<std::size_t>(std::stoull(lower.substr(at + 17)));
}

} // namespace

RawTlsConnection::RawTlsConnection(RawTlsServer& server, void* ssl, int socket)
    : m_server(server), m_ssl(ssl), m_socket(socket)
{
}

std::string RawTlsConnection::read_request()
{
    char chunk[4096];
    // Bytes left over from the previous call may already hold a whole request, so the buffer is
    // searched before anything is read.
    auto head_end = m_buffered.find("\r\n\r\n");
    while (head_end == std::string::npos || m_buffered.size() < head_end + 4 + announced_length(m_buffered)) {
        // drop() and close() set the socket to -1; reading on would use a descriptor that is
        // closed or already belongs to another connection.
        if (m_socket < 0) {
            return {};
        }
        const int n = SSL_read(as_ssl(m_ssl), chunk, sizeof chunk);
        if (n <= 0) {
            return {};
        }
        m_buffered.append(chunk, static_cast<std::size_t>(n));
        head_end = m_buffered.find("\r\n\r\n");
    }
    // With the blank line found at 56 and "Content-Length: 5", the request is 56 + 4 + 5 = 65
    // bytes. What follows stays buffered for the next call, so requests sent back to back come out
    // one at a time.
    const std::size_t size = head_end + 4 + announced_length(m_buffered.substr(0, head_end + 4));
    std::string request = m_buffered.substr(0, size);
    m_buffered.erase(0, size);
    return request;
}

bool RawTlsConnection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        if (m_socket < 0) {
            return false;
        }
        // SSL_write takes an int length, so a call gets at most 1 MiB: 2.5 MiB go out as 1, 1 and
        // 0.5.
        const int n = SSL_write(as_ssl(m_ssl), bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawTlsConnection::pause(std::chrono::milliseconds duration)
{
    return m_server.wait_for_stop(duration);
}

void RawTlsConnection::stall()
{
    // A true result means the hour passed without a stop, so the wait starts again.
    while (m_server.wait_for_stop(std::chrono::hours(1))) {
    }
}

void RawTlsConnection::drop()
{
    if (m_socket >= 0) {
        // Forgotten before it is closed: once closed, the number can be given to a new connection,
        // and stop() or this erase would then hit the wrong one.
        m_server.forget_socket(m_socket);
        ::close(m_socket);
        m_socket = -1;
    }
}

void RawTlsConnection::close()
{
    if (m_socket >= 0) {
        // A single call sends the closing message and does not wait for the peer's. After a drop()
        // the socket is -1 and nothing happens, so serve() can call close() whatever the handler
        // did.
        SSL_shutdown(as_ssl(m_ssl));
        drop();
    }
}

RawTlsServer::RawTlsServer(Handler handler, TlsHandshake handshake, const TestPki& pki)
    : m_handler(std::move(handler)), m_handshake(handshake)
{
    ignore_broken_pipes();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, pki.certificate_file().c_str()) != 1
        || SSL_CTX_use_PrivateKey_file(context, pki.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
        // The destructor does not run when the constructor throws, so the context is freed here; a
        // null one is accepted.
        SSL_CTX_free(context);
        throw std::runtime_error("raw TLS server: cannot load the certificate");
    }
    // Keeps SSL_read going past records that carry no application data; read_request() would take
    // an early return for the end of the stream.
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    m_context = context;

    auto listener = listen_on_loopback(16);
    m_listener = listener.first;
    m_port = listener.second;
    // Started last, since the new thread uses the context and the listener at once.
    m_accept_thread = std::thread([this] { accept_loop(); });
}

RawTlsServer::~RawTlsServer()
{
    // The threads create their sessions from the context, so they must have ended before it is
    // freed.
    stop();
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

void RawTlsServer::stop()
{
    {
        std::lock_guard lock(m_mutex);
        // A second call, such as the destructor's after an explicit stop(), must not join the
        // threads again.
        if (m_stopping) {
            return;
        }
        m_stopping = true;
        // Wakes handlers blocked in a read or write; each thread closes its own socket.
        for (const int socket : m_open_sockets) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    m_stopped.notify_all();
    // Once the accept thread has ended, no handler thread can be added, so the list taken below is
    // complete.
    m_accept_thread.join();
    ::close(m_listener);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // Taken out so that the joins run without the lock: a handler that is closing its socket
        // needs the mutex in forget_socket() and would deadlock.
        threads.swap(m_threads);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Connections that never got a handshake have no thread of their own.
    std::lock_guard lock(m_mutex);
    for (const int socket : m_open_sockets) {
        ::close(socket);
    }
    m_open_sockets.clear();
}

std::string RawTlsServer::host() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string RawTlsServer::url(std::string_view path) const
{
    return "https://" + host() + std::string(path);
}

void RawTlsServer::accept_loop()
{
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                return;
            }
        }
        // The 50 ms limit is how often the loop looks at the stop flag when no client comes.
        pollfd entry{m_listener, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        // Pieces of a staged reply leave at once instead of waiting for acknowledgements.
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ++m_connections;
        // The check, the listing and the thread's start share one lock, so stop() either finds the
        // socket and its thread or the socket is closed here.
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            ::close(socket);
            return;
        }
        m_open_sockets.push_back(socket);
        if (m_handshake == TlsHandshake::complete) {
            m_threads.emplace_back([this, socket] { serve(socket); });
        }
    }
}

// SSL_free() leaves a descriptor set by SSL_set_fd() open, so the connection object closes it on
// both paths. A handler that just returns gets the clean close.
void RawTlsServer::serve(int socket)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
    SSL_set_fd(ssl, socket);
    RawTlsConnection connection(*this, ssl, socket);
    if (SSL_accept(ssl) == 1) {
        m_handler(connection);
        connection.close();
    } else {
        connection.drop();
    }
    SSL_free(ssl);
    ERR_clear_error();
}

bool RawTlsServer::wait_for_stop(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    // wait_for returns the flag's last value, hence the negation: true after the full duration,
    // false on a stop, at once if it came earlier.
    return !m_stopped.wait_for(lock, duration, [this] { return m_stopping; });
}

void RawTlsServer::forget_socket(int socket)
{
    std::lock_guard lock(m_mutex);
    m_open_sockets.erase(std::remove(m_open_sockets.begin(), m_open_sockets.end(), socket), m_open_sockets.end());
}

RawTlsServer::Handler never_answer()
{
    return [](RawTlsConnection& connection) {
        connection.read_request();
        connection.stall();
    };
}

RawTlsServer::Handler stall_after_headers(std::string head)
{
    return [head = std::move(head)](RawTlsConnection& connection) {
        connection.read_request();
        connection.send(head);
        connection.stall();
    };
}

RawTlsServer::Handler stall_in_body(std::string head, std::string body_start)
{
    return [head = std::move(head), body_start = std::move(body_start)](RawTlsConnection& connection) {
        connection.read_request();
        connection.send(head + body_start);
        connection.stall();
    };
}

RawTlsServer::Handler drop_mid_body(std::string head, std::string body_start)
{
    return [head = std::move(head), body_start = std::move(body_start)](RawTlsConnection& connection) {
        connection.read_request();
        connection.send(head + body_start);
        // Let the bytes leave before the connection breaks off.
        connection.pause(std::chrono::milliseconds(100));
        connection.drop();
    };
}

RawTlsServer::Handler trickle_body(std::string head, std::vector<std::string> pieces, std::chrono::milliseconds gap)
{
    return [head = std::move(head), pieces = std::move(pieces), gap](RawTlsConnection& connection) {
        connection.read_request();
        if (!connection.send(head)) {
            return;
        }
        for (const auto& piece : pieces) {
            // The gap comes before each piece, so three pieces 20 ms apart take at least 60 ms
            // after the head. Returning lets serve() close the connection.
            if (!connection.pause(gap) || !connection.send(piece)) {
                return;
            }
        }
    };
}

RawTlsServer::Handler raw_reply(std::string reply)
{
    return [reply = std::move(reply)](RawTlsConnection& connection) {
        // An empty request means that the peer closed or the server stops, which ends the loop.
        while (!connection.read_request().empty()) {
            if (!connection.send(reply)) {
                return;
            }
        }
    };
}

} // namespace slv::test
