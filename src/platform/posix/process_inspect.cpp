#include "platform/process_inspect.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace slv::platform {
namespace {

// Reads a whole /proc file; these report a size of zero, so read until the end.
std::optional<std::string> read_proc_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string out;
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string proc_path(std::uint32_t pid, std::string_view file)
{
    return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// The path column of one /proc/PID/maps line: after five fields, padded with spaces. Lines
// without a path (anonymous memory) or with a pseudo path ("[heap]") give nothing.
std::string_view mapped_path(std::string_view line)
{
    std::size_t pos = 0;
    for (int field = 0; field < 5; ++field) {
        pos = line.find(' ', pos);
        if (pos == std::string_view::npos) {
            return {};
        }
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) {
            return {};
        }
    }
    std::string_view path = line.substr(pos);
    if (path.empty() || path.front() != '/') {
        return {};
    }
    // A file deleted after it was mapped is still inside the process under its old name.
    constexpr std::string_view deleted_suffix = " (deleted)";
    if (path.ends_with(deleted_suffix)) {
        path.remove_suffix(deleted_suffix.size());
    }
    return path;
}

// Where distributions and Wine's own packages install the server. Only folders that the system
// alone can write: a player could put a debugger of that name anywhere else (and on PATH).
constexpr std::array<std::string_view, 9> system_wine_servers = {
    "/usr/lib/wine/wineserver64",
    "/usr/lib/wine/wineserver32",
    "/usr/lib/wine/wineserver",
    "/usr/lib/x86_64-linux-gnu/wine/wineserver",
    "/usr/lib/i386-linux-gnu/wine/wineserver",
    "/usr/bin/wineserver",
    "/opt/wine-stable/bin/wineserver",
    "/opt/wine-devel/bin/wineserver",
    "/opt/wine-staging/bin/wineserver",
};

} // namespace

bool runs_system_wine_server(std::uint32_t pid)
{
    // The executable link leads to the very file the process runs, even one since deleted or
    // replaced, so comparing file identities cannot be fooled by a name or a later rename.
    struct stat running {};
    if (::stat(proc_path(pid, "exe").c_str(), &running) != 0) {
        return false;
    }
    return std::ranges::any_of(system_wine_servers, [&running](std::string_view path) {
        struct stat installed {};
        return ::stat(std::string(path).c_str(), &installed) == 0 && installed.st_dev == running.st_dev
            && installed.st_ino == running.st_ino;
    });
}

std::optional<std::uint32_t> tracer_of(std::uint32_t pid)
{
    const auto status = read_proc_file(proc_path(pid, "status"));
    if (!status) {
        return std::nullopt;
    }
    constexpr std::string_view key = "\nTracerPid:";
    const auto at = status->find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t tracer = 0;
    for (std::size_t i = status->find_first_not_of(" \t", at + key.size()); i < status->size(); ++i) {
        const char c = (*status)[i];
        if (c < '0' || c > '9' || tracer > UINT32_MAX) {
            break;
        }
        tracer = tracer * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (tracer == 0 || tracer > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(tracer);
}

std::vector<std::string> mapped_module_paths(std::uint32_t pid)
{
    std::vector<std::string> paths;
    const auto maps = read_proc_file(proc_path(pid, "maps"));
    if (!maps) {
        return paths;
    }
    std::unordered_set<std::string_view> seen;
    std::string_view rest(*maps);
    while (!rest.empty()) {
        const auto end = std::min(rest.find('\n'), rest.size());
        const std::string_view path = mapped_path(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!path.empty() && seen.insert(path).second) {
            paths.emplace_back(path);
        }
    }
    return paths;
}

} // namespace slv::platform
