// A TLS server on 127.0.0.1 that speaks raw bytes after the handshake, for the faults an ordinary
// server never makes: silence after the request, a stall after the headers or inside the body, a
// connection dropped mid-body, a body trickled in pieces, or no TLS handshake at all. Each
// accepted connection runs the test's handler on a thread of its own; stop() (or the destructor)
// wakes every stalled handler, closes every connection and joins the threads.
//
//     RawTlsServer server(stall_in_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "abc"));
//     client.get(server.url("/file"))...
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/test_pki.h"

namespace slv::test {

class RawTlsServer;

// One accepted connection, handed to the handler after the TLS handshake. Used by its handler's
// thread only.
class RawTlsConnection {
public:
    // Reads one request: the head up to the blank line, and as many body bytes as its
    // Content-Length announces. Empty when the peer closed or the server is stopping.
    std::string read_request();
    // Writes all bytes; false when the peer has gone or the server is stopping.
    bool send(std::string_view bytes);
    // Waits, returning early (false) when the server stops.
    bool pause(std::chrono::milliseconds duration);
    // Waits until the server stops: a peer that waits for more gets nothing.
    void stall();
    // Closes the TCP connection at once, without TLS's closing message: the peer sees the
    // stream break off.
    void drop();
    // Ends the TLS session properly and closes: the peer sees a clean end of stream.
    void close();

private:
    friend class RawTlsServer;
    RawTlsConnection(RawTlsServer& server, void* ssl, int socket);

    RawTlsServer& m_server;
    void* m_ssl; // SSL*, kept opaque so users need no OpenSSL headers
    int m_socket;
    std::string m_buffered;
};

enum class TlsHandshake {
    complete, // the usual case: handshake, then the handler
    never     // accept the TCP connection and never answer the client's hello; no handler runs
};

class RawTlsServer {
public:
    using Handler = std::function<void(RawTlsConnection&)>;

    // Starts listening on 127.0.0.1 at once. Throws std::runtime_error when it cannot.
    explicit RawTlsServer(Handler handler, TlsHandshake handshake = TlsHandshake::complete,
                          const TestPki& pki = test_pki());
    RawTlsServer(const RawTlsServer&) = delete;
    RawTlsServer& operator=(const RawTlsServer&) = delete;
    ~RawTlsServer();

    void stop();

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string host() const;
    [[nodiscard]] std::string url(std::string_view path) const;
    // How many TCP connections were accepted so far.
    [[nodiscard]] int connections() const { return m_connections.load(); }

private:
    friend class RawTlsConnection;
    void accept_loop();
    void serve(int socket);
    bool wait_for_stop(std::chrono::milliseconds duration);
    void forget_socket(int socket);

    Handler m_handler;
    TlsHandshake m_handshake;
    void* m_context = nullptr; // SSL_CTX*
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_connections{0};

    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    std::vector<int> m_open_sockets;
    std::vector<std::thread> m_threads;
    std::thread m_accept_thread;
};

// Ready-made handlers. Each reads the request first.
// Reads the request and never answers.
[[nodiscard]] RawTlsServer::Handler never_answer();
// Sends `head` (status line and headers, with the blank line), then stalls.
[[nodiscard]] RawTlsServer::Handler stall_after_headers(std::string head);
// Sends `head` and the first part of a body, then stalls.
[[nodiscard]] RawTlsServer::Handler stall_in_body(std::string head, std::string body_start);
// Sends `head` and the first part of a body, then drops the connection.
[[nodiscard]] RawTlsServer::Handler drop_mid_body(std::string head, std::string body_start);
// Sends `head`, then each piece with `gap` before it, then closes cleanly.
[[nodiscard]] RawTlsServer::Handler trickle_body(std::string head, std::vector<std::string> pieces,
                                                 std::chrono::milliseconds gap);
// Answers every request on the connection with the same raw reply bytes.
[[nodiscard]] RawTlsServer::Handler raw_reply(std::string reply);

} // namespace slv::test
