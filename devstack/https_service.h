// One HTTPS server of the stack on 127.0.0.1, with the stack's server certificate, its own
// listening thread and a log line per request. The owner adds routes, starts and stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "core/result.h"
#include "devstack/certificates.h"
#include "devstack/request_log.h"

namespace slv::devstack {

// Started and stopped from one thread; handlers run on the server's own pool.
class HttpsService {
public:
    HttpsService(std::string name, const CertificateFiles& certificates, RequestLog& log);
    HttpsService(const HttpsService&) = delete;
    HttpsService& operator=(const HttpsService&) = delete;
    ~HttpsService();

    [[nodiscard]] httplib::Server& server() { return *m_server; }

    // Binds 127.0.0.1:`port` (0: a free port chosen by the system) and starts serving; returns
    // the port it listens on.
    [[nodiscard]] Result<std::uint16_t> start(std::uint16_t port);
    void stop();

private:
    std::string m_name;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    std::atomic<bool> m_ended{false};
};

// JSON and plain replies used by every service.
void reply_json(httplib::Response& res, int status, const std::string& json_text);

} // namespace slv::devstack
