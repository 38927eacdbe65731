// An HTTPS server on 127.0.0.1 for tests and benchmarks (cpp-httplib with OpenSSL), on a port the
// system picks, presenting a certificate of the run's test CA. Register routes, start it, point a
// client at `host()` or `url(...)`; it stops when the object goes away. Every request that
// reaches it is recorded, so tests can check paths, queries, headers and connection reuse.
//
//     HttpsTestServer server;
//     server.serve("/PC-Update1.5/ipdanport.txt", "127.0.0.1:7777\n");
//     server.start();
//     DeploymentSettings settings = test_deployment(server.host());
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/support/test_pki.h"

namespace slv::test {

// One request as the server saw it.
struct RecordedRequest {
    std::string method;
    std::string path;   // without the query
    std::string target; // the request target as sent: path and query
    httplib::Headers headers;
    std::string body; // filled in when the reply is about to be sent
    int remote_port = 0; // the client's port: equal ports mean one reused connection
};

// Routes are registered from the test's thread before start(); handlers then run on the
// server's threads, and requests() may be called from any thread.
class HttpsTestServer {
public:
    explicit HttpsTestServer(const TestPki& pki = test_pki());
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;
    ~HttpsTestServer();

    // The underlying server, for routes of any kind (patterns are regular expressions).
    [[nodiscard]] httplib::Server& routes() { return *m_server; }

    // Answers GET `path` (matched literally) with a fixed status, body and content type.
    void serve(std::string_view path, std::string body, std::string content_type = "text/plain", int status = 200);

    // Binds to 127.0.0.1 on a free port and serves on a background thread. Throws
    // std::runtime_error when the server cannot start.
    void start();
    // Stops serving and waits for the server's threads. Called by the destructor as well.
    void stop();

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // "127.0.0.1:<port>", the form DeploymentSettings::update_host takes.
    [[nodiscard]] std::string host() const;
    // "https://127.0.0.1:<port>" + path.
    [[nodiscard]] std::string url(std::string_view path) const;

    [[nodiscard]] std::vector<RecordedRequest> requests() const;

private:
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
    // Requests still being answered, whose bodies are filled in when they are.
    std::vector<std::pair<const httplib::Request*, std::size_t>> m_open_records;
};

// Escapes a literal path for use as a route pattern.
[[nodiscard]] std::string literal_pattern(std::string_view path);

} // namespace slv::test
