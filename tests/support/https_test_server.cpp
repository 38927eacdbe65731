#include "tests/support/https_test_server.h"

#include <chrono>
#include <stdexcept>

namespace slv::test {

std::string literal_pattern(std::string_view path)
{
    std::string pattern;
    for (const char c : path) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

HttpsTestServer::HttpsTestServer(const TestPki& pki)
    : m_server(std::make_unique<httplib::SSLServer>(pki.certificate_file().c_str(), pki.key_file().c_str()))
{
    if (!m_server->is_valid()) {
        throw std::runtime_error("test HTTPS server: the certificate or key cannot be loaded");
    }
    // As production servers do: without it, a reply written in two pieces waits for the
    // client's delayed acknowledgement, some 40 ms per request.
    m_server->set_tcp_nodelay(true);
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        RecordedRequest record{request.method, request.path, request.target, request.headers, request.body,
                               request.remote_port};
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(record));
        m_open_records.emplace_back(&request, m_requests.size() - 1);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The body is read after the request is recorded; the post-routing handler sees it before
    // the reply goes out, so a client that has its reply finds the body recorded.
    m_server->set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(m_mutex);
        for (auto it = m_open_records.begin(); it != m_open_records.end(); ++it) {
            if (it->first == &request) {
                m_requests[it->second].body = request.body;
                m_open_records.erase(it);
                break;
            }
        }
    });
}

HttpsTestServer::~HttpsTestServer()
{
    stop();
}

void HttpsTestServer::serve(std::string_view path, std::string body, std::string content_type, int status)
{
    m_server->Get(literal_pattern(path),
                  [body = std::move(body), content_type = std::move(content_type),
                   status](const httplib::Request&, httplib::Response& response) {
                      response.status = status;
                      response.set_content(body, content_type.c_str());
                  });
}

void HttpsTestServer::start()
{
    const int port = m_server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("test HTTPS server: cannot bind to 127.0.0.1");
    }
    m_port = static_cast<std::uint16_t>(port);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // listen_after_bind sets the running flag before it accepts; wait for it so a client
    // started right after start() finds the server accepting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("test HTTPS server: did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void HttpsTestServer::stop()
{
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

std::string HttpsTestServer::host() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string HttpsTestServer::url(std::string_view path) const
{
    return "https://" + host() + std::string(path);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

} // namespace slv::test
