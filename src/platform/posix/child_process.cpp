#include "platform/child_process.h"

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/spawn.h"

namespace slv::platform {

namespace {

// Nothing waits on the client by design, yet an ended child would stay a zombie until the
// launcher exits (and the process list would show the game as still there). A small thread per
// child reaps it and looks at nothing else.
void reap_in_background(pid_t pid)
{
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child is reaped at the launcher's exit instead; nothing else suffers.
    }
}

std::intptr_t open_pidfd(pid_t pid)
{
    // A pidfd names this very process even after its id is reused.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<std::intptr_t>(fd);
}

} // namespace

ChildProcess::ChildProcess(std::uint32_t pid, std::intptr_t handle)
    : m_pid(pid)
    , m_handle(handle)
{
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0))
    , m_handle(std::exchange(other.m_handle, -1))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        release();
        m_pid = std::exchange(other.m_pid, 0);
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    release();
}

void ChildProcess::release()
{
    if (m_handle >= 0) {
        ::close(static_cast<int>(m_handle));
        m_handle = -1;
    }
}

Result<ChildProcess> start_windows_program(const std::filesystem::path& program,
    const std::vector<std::string>& args, const std::filesystem::path& working_dir)
{
    std::vector<std::string> argv{"wine", program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = posix::spawn_program(argv, working_dir);
    if (!pid) {
        return fail(pid.error());
    }
    const std::intptr_t handle = open_pidfd(*pid);
    reap_in_background(*pid);
    return ChildProcess(static_cast<std::uint32_t>(*pid), handle);
}

} // namespace slv::platform
