#include "tests/support/nginx_server.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "tests/support/test_pki.h"

namespace slv::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* nginx_program = "/usr/sbin/nginx";
// The start of the requests access_log() makes to know the log is complete.
constexpr std::string_view log_mark = "/.test-log-mark-";

std::uint16_t free_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot find a free port on 127.0.0.1");
    }
    ::close(s);
    return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return connected;
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

NginxServer::NginxServer(std::string_view limit_rate)
    : m_root(m_folder / "root")
{
    if (::access(nginx_program, X_OK) != 0) {
        throw std::runtime_error(std::string(nginx_program)
            + " is missing: the nginx tests need Debian's nginx-light (scripts/install-deps.sh)");
    }
    fs::create_directories(m_root / "PC-Update1.5");
    fs::create_directories(m_folder / "temp");
    m_port = free_port();
    const TestPki& pki = test_pki();
    const fs::path dir = m_folder.path();
    std::ofstream config(dir / "nginx.conf");
    // A master started as root hands its workers to an unprivileged user, who could not read the
    // test's private folder; they stay with the test's own user.
    if (::geteuid() == 0) {
        config << "user root;\n";
    }
    config << "worker_processes 1;\n"
           << "pid " << (dir / "nginx.pid").string() << ";\n"
           << "error_log " << (dir / "error.log").string() << " warn;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n"
           << "  log_format brief '$server_protocol $request_uri $status $body_bytes_sent';\n"
           << "  access_log " << (dir / "access.log").string() << " brief;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        config << "  " << temp << "_temp_path " << (dir / "temp" / temp).string() << ";\n";
    }
    config << "  server {\n"
           << "    listen 127.0.0.1:" << m_port << " ssl http2;\n"
           << "    ssl_certificate " << pki.certificate_file().string() << ";\n"
           << "    ssl_certificate_key " << pki.key_file().string() << ";\n"
           << "    root " << m_root.string() << ";\n";
    if (!limit_rate.empty()) {
        config << "    limit_rate " << limit_rate << ";\n";
    }
    config << "    include " << SLV_TEST_SOURCE_DIR << "/deploy/nginx/update-files.conf;\n"
           << "  }\n"
           << "}\n";
    config.close();

    const std::string prefix = dir.string() + "/";
    const std::string conf = (dir / "nginx.conf").string();
    const std::string errors = (dir / "error.log").string();
    m_pid = ::fork();
    if (m_pid == 0) {
        // A group of its own, so that kill() reaches the workers too.
        ::setpgid(0, 0);
        ::execl(nginx_program, nginx_program, "-p", prefix.c_str(), "-e", errors.c_str(), "-c", conf.c_str(),
            "-g", "daemon off;", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Ready once it accepts connections; a start that fails ends the process.
    for (int i = 0; i < 400 && !accepts_connections(m_port); ++i) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("nginx did not start:\n" + read_text(dir / "error.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!accepts_connections(m_port)) {
        stop();
        throw std::runtime_error("nginx accepts no connections:\n" + read_text(dir / "error.log"));
    }
}

NginxServer::~NginxServer()
{
    stop();
}

void NginxServer::kill()
{
    if (m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

void NginxServer::stop()
{
    if (m_pid > 0) {
        // SIGTERM: a fast shutdown that ends the workers and waits for them.
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

std::string NginxServer::host() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string NginxServer::url(std::string_view path) const
{
    return "https://" + host() + std::string(path);
}

std::string NginxServer::access_log() const
{
    const fs::path file = m_folder / "access.log";
    if (m_pid > 0) {
        // nginx writes a request's line only after its last bytes went out, so a client may hold
        // the whole answer while the line is still to come. The one worker logs in the order it
        // finishes requests, and a request of our own can only start once the earlier answers
        // were sent: with its line in the log, every earlier line is there too.
        const std::string mark = std::string(log_mark) + std::to_string(++m_marks);
        httplib::SSLClient client("127.0.0.1", m_port);
        client.set_ca_cert_path(test_pki().ca_file().string());
        client.enable_server_certificate_verification(true);
        client.Get(mark);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (read_text(file).find(mark + " ") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("nginx did not log a request of the test's own: " + mark);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The marks are the test's, not the program's.
    std::istringstream in(read_text(file));
    std::string log;
    for (std::string line; std::getline(in, line);) {
        if (line.find(log_mark) == std::string::npos) {
            log += line + '\n';
        }
    }
    return log;
}

} // namespace slv::test
