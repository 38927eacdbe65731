#include "platform/process_list.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/system_error.h"

namespace slv::platform {
namespace {

// The kernel keeps at most this many bytes of a process name (TASK_COMM_LEN less the NUL).
constexpr std::size_t comm_length_limit = 15;

// Reads a whole /proc file. These files report a size of zero, so read until the end.
bool read_proc_file(const std::string& path, std::string& out)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

std::optional<std::uint32_t> parse_pid(std::string_view text)
{
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > static_cast<std::uint64_t>(INT_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The part after the last '/' or '\\': Wine shows Windows paths in the command line.
std::string_view file_name_of(std::string_view path)
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A name the kernel cut at its limit is completed from the command line's first argument,
// else from the executable's path, whichever extends the cut name. A process may have
// rewritten its command line, hence the prefix check.
std::string complete_name(const std::string& proc_dir, std::string comm)
{
    if (comm.size() < comm_length_limit) {
        return comm;
    }
    std::string cmdline;
    if (read_proc_file(proc_dir + "/cmdline", cmdline)) {
        const std::string_view argv0(cmdline.data(), std::min(cmdline.find('\0'), cmdline.size()));
        const std::string_view name = file_name_of(argv0);
        if (name.size() > comm.size() && name.substr(0, comm.size()) == comm) {
            return std::string(name);
        }
    }
    char target[PATH_MAX];
    const std::string link = proc_dir + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0) {
        std::string_view exe(target, static_cast<std::size_t>(n));
        constexpr std::string_view deleted_suffix = " (deleted)";
        if (exe.size() > deleted_suffix.size() && exe.substr(exe.size() - deleted_suffix.size()) == deleted_suffix) {
            exe.remove_suffix(deleted_suffix.size());
        }
        const std::string_view name = file_name_of(exe);
        if (name.size() > comm.size() && name.substr(0, comm.size()) == comm) {
            return std::string(name);
        }
    }
    return comm;
}

Result<void> send_kill(std::uint32_t pid)
{
    // Zero and values beyond pid_t would address a process group or every process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        return fail(os_error_text(ESRCH));
    }
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        return fail(last_os_error_text());
    }
    return {};
}

} // namespace

std::vector<ProcessInfo> process_snapshot()
{
    std::vector<ProcessInfo> processes;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return processes;
    }
    std::string stat;
    while (const dirent* entry = ::readdir(proc)) {
        const auto pid = parse_pid(entry->d_name);
        if (!pid) {
            continue;
        }
        const std::string dir = std::string("/proc/") + entry->d_name;
        // "pid (name) state ...": the name may itself hold spaces and parentheses, so it runs
        // to the last ')'.
        if (!read_proc_file(dir + "/stat", stat)) {
            continue;
        }
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size()) {
            continue;
        }
        const char state = stat[close + 2];
        if (state == 'Z' || state == 'X' || state == 'x') {
            continue;
        }
        processes.push_back({*pid, complete_name(dir, stat.substr(open + 1, close - open - 1))});
    }
    ::closedir(proc);
    return processes;
}

Result<void> kill_process(std::uint32_t pid)
{
    return send_kill(pid);
}

Result<void> terminate_process(std::uint32_t pid)
{
    return send_kill(pid);
}

} // namespace slv::platform
