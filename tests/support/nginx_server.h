// A real nginx (Debian's nginx-light) on 127.0.0.1 for tests and benchmarks, speaking TLS with
// the run's test certificate and HTTP/2, with the update server's own location rules from
// deploy/nginx/update-files.conf. It serves the files below `root()`; the test puts them there.
// Started in the constructor and stopped (and waited for) by stop() or the destructor.
//
//     NginxServer nginx;
//     write_file(nginx.root() / "PC-Update1.5" / "version_gta.txt", "1.0\n");
//     DeploymentSettings settings = test_deployment(nginx.host());
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_folder.h"

namespace slv::test {

// Used by the test's thread.
class NginxServer {
public:
    // Throws std::runtime_error, saying why, when nginx is missing or does not start.
    // `limit_rate`, when given, is nginx's own per-response rate limit (for example "25m", bytes
    // a second): a player's connection instead of loopback's.
    explicit NginxServer(std::string_view limit_rate = {});
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;
    ~NginxServer();

    // Ends nginx at once (SIGKILL): connections break off mid-transfer.
    void kill();
    void stop();

    [[nodiscard]] const std::filesystem::path& root() const { return m_root; }
    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string host() const;
    [[nodiscard]] std::string url(std::string_view path) const;
    // The access log, one "<protocol> <request target> <status> <body bytes sent>" line
    // per request, complete up to every request answered before the call.
    [[nodiscard]] std::string access_log() const;

private:
    TempFolder m_folder;
    std::filesystem::path m_root;
    std::uint16_t m_port = 0;
    int m_pid = -1;
    mutable int m_marks = 0;
};

} // namespace slv::test
