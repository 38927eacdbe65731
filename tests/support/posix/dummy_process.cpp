/*
 * Runs a copy of a harmless system program under a file name the test chooses, so process-finding
 * code has a real process to look at. The constructor copies and spawns; running() polls without
 * blocking, and end(), which the destructor calls, kills and reaps. They share m_status: once it
 * holds a value the child has been reaped and its id is not used again.
 */
#include "tests/support/dummy_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace slv::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* harmless_program = "/bin/sleep";

// The parent's id from /proc/<pid>/stat; the name field may hold spaces, so parse after ')'.
std::optional<pid_t> parent_of(std::uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is taken because the name may hold one too: "42 (a) b) S 7" leaves " S 7",
    // giving state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long long ppid = -1;
    if (!(rest >> state >> ppid)) {
        return std::nullopt;
    }
    return static_cast<pid_t>(ppid);
}

} // namespace

DummyProcess::DummyProcess(const fs::path& folder, std::string_view file_name,
    std::optional<std::string> argv0, const std::vector<std::string>& extra_environment)
    : m_executable(folder / std::string(file_name))
{
    if (!fs::exists(harmless_program)) {
        throw std::runtime_error(std::string(harmless_program) + " is missing; the process tests need it");
    }
    fs::copy_file(harmless_program, m_executable, fs::copy_options::overwrite_existing);
    fs::permissions(m_executable, fs::perms::owner_all);

    std::string first = argv0 ? *argv0 : m_executable.string();
    // An upper limit on the child's life in seconds, should the destructor never run.
    std::string seconds = "300";
    std::vector<char*> argv{first.data(), seconds.data(), nullptr};
    // glibc's posix_spawn returns after the exec, so the new name is in place on return.
    std::vector<std::string> environment(extra_environment);
    // These pointers refer into the strings of `environment`, which must not grow or go away
    // before the spawn.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&m_pid, m_executable.c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (rc != 0) {
        throw std::runtime_error("cannot start " + m_executable.string() + ": " + std::strerror(rc));
    }
}

DummyProcess::~DummyProcess()
{
    end();
}

bool DummyProcess::running()
{
    // A reaped id may be given to another process, so waitpid must not be asked about it again.
    if (m_status) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_status = status;
        return false;
    }
    return true;
}

bool DummyProcess::ended_by_sigkill()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A signal takes effect a little later than it is sent, so the child gets up to ten seconds to
    // end.
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status && WIFSIGNALED(*m_status) && WTERMSIG(*m_status) == SIGKILL;
}

void DummyProcess::end()
{
    // Also keeps kill from getting 0 or -1, which would signal a whole process group or every
    // process it may reach.
    if (m_status || m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_status = status;
}

std::vector<platform::ProcessInfo> own_children_snapshot()
{
    std::vector<platform::ProcessInfo> children;
    const pid_t self = ::getpid();
    for (auto& process : platform::process_snapshot()) {
        if (parent_of(process.pid) == self) {
            children.push_back(std::move(process));
        }
    }
    return children;
}

} // namespace slv::test
