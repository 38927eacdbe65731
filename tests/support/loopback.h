// Plain TCP pieces for network tests on 127.0.0.1: a port nothing listens on (connections are
// refused), a listener whose queue is full (connections hang in the handshake, so a client's
// connect limit can be seen at work), and an HTTP CONNECT proxy that records where it tunnels to.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace slv::test {

// Broken connections must fail a write, not end the test program; called by every fixture server.
void ignore_broken_pipes();

// A listening TCP socket on 127.0.0.1 with a system-chosen port: {socket, port}. Throws
// std::runtime_error when it cannot be made.
[[nodiscard]] std::pair<int, std::uint16_t> listen_on_loopback(int backlog);

// A port on 127.0.0.1 that was free a moment ago and has nothing listening on it, so a connection
// to it is refused.
[[nodiscard]] std::uint16_t closed_loopback_port();

// A listener that never accepts and whose accept queue is already full: the system drops further
// connection attempts, so a client's TCP handshake to it neither completes nor fails until the
// client gives up. Throws std::runtime_error when the queue cannot be seen to be full.
class FullBacklogListener {
public:
    FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;
    ~FullBacklogListener();

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

// An HTTP proxy on 127.0.0.1 that serves CONNECT requests by tunnelling bytes to the target, as
// the proxies named by https_proxy do. Starts in the constructor; stop() or the destructor closes
// every tunnel and joins the threads. `targets()` may be called from any thread.
class ConnectProxy {
public:
    ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;
    ~ConnectProxy();

    void stop();
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>", the form the proxy environment variables take.
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // The "host:port" of every CONNECT request so far.
    [[nodiscard]] std::vector<std::string> targets() const;

private:
    void accept_loop();
    void tunnel(int client);

    int m_listener = -1;
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::vector<std::string> m_targets;
    std::vector<int> m_open_sockets;
    std::vector<std::thread> m_threads;
    std::thread m_accept_thread;
};

} // namespace slv::test
