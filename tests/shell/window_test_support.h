// Helpers shared by the window tests: a dummy game process and a check for an X display.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace slv::test {

// A harmless process under the game's name (a copy of sleep), ended and reaped by the test.
class DummyGame {
public:
    explicit DummyGame(const std::filesystem::path& folder)
    {
        const auto program = folder / "gta_sa.exe";
        std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
        m_pid = fork();
        if (m_pid == 0) {
            execl(program.c_str(), "gta_sa.exe", "300", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    DummyGame(const DummyGame&) = delete;
    DummyGame& operator=(const DummyGame&) = delete;
    ~DummyGame()
    {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    // True once the process has ended; status() then tells how.
    bool ended()
    {
        if (!m_reaped && waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            m_reaped = true;
        }
        return m_reaped;
    }
    [[nodiscard]] int status() const { return m_status; }
    [[nodiscard]] bool was_killed() const
    {
        return m_reaped && WIFSIGNALED(m_status) && WTERMSIG(m_status) == SIGKILL;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

inline constexpr const char* no_display_message
    = "window tests need an X display: run them under xvfb-run -s \"-screen 0 1920x1080x24\"";

[[nodiscard]] inline bool have_display()
{
    return std::getenv("DISPLAY") != nullptr;
}

} // namespace slv::test
