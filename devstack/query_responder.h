// The game server's query responder: answers the SA-MP query protocol over UDP on 127.0.0.1,
// from the queried port, as a real server would: 'i' (information), 'r' (rules), 'c' and 'd'
// (player lists) and 'p' (ping), each reply beginning with the request's first ten bytes and
// its opcode. Players, slots and names are configurable.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "devstack/request_log.h"

namespace slv::devstack {

struct GameServerInfo {
    std::uint16_t players = 12;
    std::uint16_t slots = 100;
    std::string host_name = "Solvane Roleplay [local development stack]";
    std::string game_mode = "SLV-RP demo";
    std::string language = "Malay / English";
};

// The reply to one datagram, or nothing for a datagram that is not a query this server answers.
[[nodiscard]] std::vector<std::uint8_t> answer_query(std::span<const std::uint8_t> request, const GameServerInfo& info);

// Started and stopped from one thread; answers on its own thread.
class QueryResponder {
public:
    QueryResponder(GameServerInfo info, RequestLog& log);
    QueryResponder(const QueryResponder&) = delete;
    QueryResponder& operator=(const QueryResponder&) = delete;
    ~QueryResponder();

    // Binds 127.0.0.1:`port` (0: a free port) and starts answering; returns the port.
    [[nodiscard]] Result<std::uint16_t> start(std::uint16_t port);
    void stop();

private:
    void run();

    GameServerInfo m_info;
    RequestLog& m_log;
    int m_socket = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace slv::devstack
