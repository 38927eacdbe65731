// For the network benchmarks: runs fixture servers in a child process, so the benchmark's own
// figures (time, memory) are the client's alone. The child serves until the parent goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace slv::bench {

class ServerProcess {
public:
    // `serve` runs in the child: it starts its servers, returns the port to report, and the
    // servers keep running until the parent closes the pipe. Call before the parent starts
    // any thread.
    explicit ServerProcess(const std::function<std::uint16_t()>& serve)
    {
        int to_parent[2];
        int to_child[2];
        if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) {
            throw std::runtime_error("pipe failed");
        }
        m_pid = ::fork();
        if (m_pid < 0) {
            throw std::runtime_error("fork failed");
        }
        if (m_pid == 0) {
            ::close(to_parent[0]);
            ::close(to_child[1]);
            const std::uint16_t port = serve();
            if (::write(to_parent[1], &port, sizeof port) != sizeof port) {
                ::_exit(1);
            }
            char byte = 0;
            while (::read(to_child[0], &byte, 1) > 0) {
            }
            // Leave without running the parent's destructors (its temporary folders).
            ::_exit(0);
        }
        ::close(to_parent[1]);
        ::close(to_child[0]);
        m_control = to_child[1];
        if (::read(to_parent[0], &m_port, sizeof m_port) != sizeof m_port) {
            throw std::runtime_error("the server process did not start");
        }
        ::close(to_parent[0]);
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    ~ServerProcess()
    {
        ::close(m_control);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_control = -1;
    std::uint16_t m_port = 0;
};

// Runs a command and waits for it; its exit status, or -1.
inline int run_command(char* const argv[])
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace slv::bench
