#include "devstack/https_service.h"

#include <chrono>
#include <utility>

#include <sys/socket.h>

#include "devstack/stack_config.h"

namespace slv::devstack {

namespace {
constexpr std::size_t worker_count = 32;
}

HttpsService::HttpsService(std::string name, const CertificateFiles& certificates, RequestLog& log)
    : m_name(std::move(name)),
      m_server(std::make_unique<httplib::SSLServer>(certificates.server_certificate.c_str(),
                                                    certificates.server_key.c_str()))
{
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let a second stack
    // share the port silently and take half the requests.
    m_server->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Each kept-alive connection holds a worker: the page's browser alone opens several to the
    // update server, and the launcher's own requests must not wait behind them.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(worker_count); };
    m_server->set_logger([&log, service = m_name](const httplib::Request& req, const httplib::Response& res) {
        // Method, target and status only: headers (which carry the key and the token) never
        // reach the log.
        log.line(service + " " + req.method + " " + req.target + " " + std::to_string(res.status));
    });
}

HttpsService::~HttpsService()
{
    stop();
}

Result<std::uint16_t> HttpsService::start(std::uint16_t port)
{
    if (!m_server->is_valid()) {
        return fail(m_name + ": the server certificate or key cannot be loaded");
    }
    const std::string host(loopback_address);
    int bound = port;
    if (port == 0) {
        bound = m_server->bind_to_any_port(host);
    } else if (!m_server->bind_to_port(host, port)) {
        bound = -1;
    }
    if (bound <= 0) {
        return fail(m_name + ": cannot listen on " + host + ":" + std::to_string(port) +
                    " (is another stack or program using that port?)");
    }
    m_ended = false;
    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        m_ended = true;
    });
    // stop() only reaches a server that has begun its accept loop; wait for that here.
    while (!m_server->is_running() && !m_ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m_ended) {
        m_thread.join();
        return fail(m_name + ": the server stopped as it started");
    }
    return static_cast<std::uint16_t>(bound);
}

void HttpsService::stop()
{
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

void reply_json(httplib::Response& res, int status, const std::string& json_text)
{
    res.status = status;
    res.set_content(json_text, "application/json");
}

} // namespace slv::devstack
