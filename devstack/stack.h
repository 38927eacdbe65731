// The whole local development stack: prepares the state folder on first start (certificates,
// media, demo package), then runs the update server, the launcher service, the Discord
// stand-in and the game server's query responder on 127.0.0.1 until stopped.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "devstack/request_log.h"
#include "devstack/stack_config.h"

namespace slv::devstack {

struct StackPorts {
    std::uint16_t update = 0;
    std::uint16_t service = 0;
    std::uint16_t discord = 0;
    std::uint16_t query = 0;
};

// Prepares what a first start makes; logs each step it takes. Used by serve and publish.
[[nodiscard]] Result<void> prepare_state(const StackConfig& config, RequestLog& log);

// Started and stopped from one thread.
class DevStack {
public:
    DevStack(StackConfig config, RequestLog& log);
    DevStack(const DevStack&) = delete;
    DevStack& operator=(const DevStack&) = delete;
    ~DevStack();

    // Prepares the state folder, starts every server and writes STATE/endpoints.json.
    [[nodiscard]] Result<StackPorts> start();
    // Stops every server and removes endpoints.json.
    void stop();

private:
    struct Servers;
    StackConfig m_config;
    RequestLog& m_log;
    std::unique_ptr<Servers> m_servers;
};

} // namespace slv::devstack
