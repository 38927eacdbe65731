#include "platform/process_list.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/system_error.h"

namespace slv::platform {
namespace {

// The kernel keeps at most this many bytes of a process name (TASK_COMM_LEN less the NUL).
constexpr std::size_t comm_length_limit = 15;

// Reads a whole file of /proc, named relative to the open /proc folder `proc` (which spares the
// kernel a path walk from the root for each of the many files a snapshot reads). These files
// report a size of zero, so read until the end; a file that the kernel builds whole at the first
// read (`whole_at_first_read`, as /proc/PID/stat is) ends at the first read that leaves room.
bool read_proc_file(int proc, const std::string& path, std::string& out, bool whole_at_first_read = false)
{
    out.clear();
    const int fd = ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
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
        out.append(buffer.data(), static_cast<std::size_t>(n));
        if (whole_at_first_read && static_cast<std::size_t>(n) < buffer.size()) {
            break;
        }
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

// The kernel sets this task flag when a process starts to exit (PF_EXITING).
constexpr unsigned long exiting_flag = 0x4;
// ... and this one on its own threads (PF_KTHREAD), whose names are whole as they stand.
constexpr unsigned long kernel_thread_flag = 0x00200000;

struct StatFields {
    std::string name;
    bool ended = false; // exiting, a zombie or dead: it runs no more
    bool kernel_thread = false;
};

// "pid (name) state ppid pgrp session tty tpgid flags ...": the name may itself hold spaces
// and parentheses, so it runs to the last ')'.
std::optional<StatFields> read_stat(int proc, const std::string& pid_dir)
{
    std::string stat;
    if (!read_proc_file(proc, pid_dir + "/stat", stat, true)) {
        return std::nullopt;
    }
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size()) {
        return std::nullopt;
    }
    StatFields fields;
    fields.name = stat.substr(open + 1, close - open - 1);
    const char state = stat[close + 2];
    fields.ended = state == 'Z' || state == 'X' || state == 'x';
    // Skip state and the five numbers before the flags.
    std::size_t pos = close + 2;
    for (int field = 0; field < 6 && pos != std::string::npos; ++field) {
        pos = stat.find(' ', pos);
        if (pos != std::string::npos) {
            ++pos;
        }
    }
    if (pos != std::string::npos) {
        const unsigned long flags = std::strtoul(stat.c_str() + pos, nullptr, 10);
        fields.ended = fields.ended || (flags & exiting_flag) != 0;
        fields.kernel_thread = (flags & kernel_thread_flag) != 0;
    }
    return fields;
}

bool extends(std::string_view name, std::string_view cut)
{
    return name.size() > cut.size() && name.substr(0, cut.size()) == cut;
}

// A name the kernel cut at its limit, completed from the command line's first argument, else
// from the executable's path, whichever extends it. A process may have rewritten its command
// line, hence the prefix check.
std::optional<std::string> completed_name(int proc, const std::string& pid_dir, const std::string& cut)
{
    std::string cmdline;
    if (read_proc_file(proc, pid_dir + "/cmdline", cmdline)) {
        const std::string_view argv0(cmdline.data(), std::min(cmdline.find('\0'), cmdline.size()));
        const std::string_view name = file_name_of(argv0);
        if (extends(name, cut)) {
            return std::string(name);
        }
    }
    std::array<char, PATH_MAX> target{};
    const std::string link = pid_dir + "/exe";
    const ssize_t n = ::readlinkat(proc, link.c_str(), target.data(), target.size());
    if (n > 0) {
        std::string_view exe(target.data(), static_cast<std::size_t>(n));
        constexpr std::string_view deleted_suffix = " (deleted)";
        if (exe.size() > deleted_suffix.size()
            && exe.substr(exe.size() - deleted_suffix.size()) == deleted_suffix) {
            exe.remove_suffix(deleted_suffix.size());
        }
        const std::string_view name = file_name_of(exe);
        if (extends(name, cut)) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

// The entry for one process, or nothing when it has ended or vanished.
std::optional<ProcessInfo> read_process(std::uint32_t pid, int proc, const std::string& pid_dir)
{
    auto stat = read_stat(proc, pid_dir);
    if (!stat || stat->ended) {
        return std::nullopt;
    }
    if (stat->name.size() < comm_length_limit || stat->kernel_thread) {
        return ProcessInfo{pid, std::move(stat->name)};
    }
    if (auto name = completed_name(proc, pid_dir, stat->name)) {
        return ProcessInfo{pid, std::move(*name)};
    }
    // A process that began to exit after the first look has already lost its command line and
    // executable; it must not show up under its cut name.
    const auto again = read_stat(proc, pid_dir);
    if (!again || again->ended) {
        return std::nullopt;
    }
    return ProcessInfo{pid, std::move(stat->name)};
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
    while (const dirent* entry = ::readdir(proc)) {
        const auto pid = parse_pid(entry->d_name);
        if (!pid) {
            continue;
        }
        if (auto process = read_process(*pid, ::dirfd(proc), entry->d_name)) {
            processes.push_back(std::move(*process));
        }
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
