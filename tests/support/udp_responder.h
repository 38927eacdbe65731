// A UDP server on 127.0.0.1 for tests and benchmarks of the SA-MP query: it records every
// datagram it receives and answers with whatever its handler returns (or stays silent). Starts
// in the constructor; stop() or the destructor ends its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace slv::test {

// requests() may be called from any thread; the handler runs on the responder's thread.
class UdpResponder {
public:
    // Given a received datagram: the reply datagram, or none for silence.
    using Handler = std::function<std::optional<std::string>(std::string_view request)>;

    explicit UdpResponder(Handler handler);
    UdpResponder(const UdpResponder&) = delete;
    UdpResponder& operator=(const UdpResponder&) = delete;
    ~UdpResponder();

    void stop();
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::vector<std::string> requests() const;

private:
    void run();

    Handler m_handler;
    int m_socket = -1;
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// A reply as a SA-MP server sends it to an information query: "SAMP", the six address and port
// bytes of `request`, "i", the password flag, the two counts (little-endian) and the host name,
// game mode and language, each with a four-byte length.
[[nodiscard]] std::string samp_info_reply(std::string_view request, std::uint16_t players,
                                          std::uint16_t max_players);

// Replies with samp_info_reply for the given counts.
[[nodiscard]] UdpResponder::Handler samp_server(std::uint16_t players, std::uint16_t max_players);

} // namespace slv::test
