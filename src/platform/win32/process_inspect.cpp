#include "platform/process_inspect.h"

#include <unordered_set>

#include <windows.h>

#include <tlhelp32.h>

#include "platform/win32/win32_util.h"

namespace slv::platform {

bool runs_system_wine_server(std::uint32_t /*pid*/)
{
    // Windows names no tracer, so there is never one to judge.
    return false;
}

std::optional<std::uint32_t> tracer_of(std::uint32_t pid)
{
    const win32::OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) {
        return std::nullopt;
    }
    BOOL present = FALSE;
    if (!CheckRemoteDebuggerPresent(process.get(), &present) || !present) {
        return std::nullopt;
    }
    // Windows tells that a debugger is attached, not which process it is: 0 names "unknown".
    return 0;
}

std::vector<std::string> mapped_module_paths(std::uint32_t pid)
{
    std::vector<std::string> paths;
    const win32::OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid));
    if (!snapshot.valid()) {
        return paths;
    }
    std::unordered_set<std::string> seen;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32FirstW(snapshot.get(), &entry); more;
         more = Module32NextW(snapshot.get(), &entry)) {
        std::string path = win32::to_utf8(entry.szExePath);
        if (!path.empty() && seen.insert(path).second) {
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

} // namespace slv::platform
