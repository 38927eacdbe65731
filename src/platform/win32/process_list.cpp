/*
 * Lists the running processes and ends one by its id. There are two ways to end one: kill_process
 * runs the system's taskkill and judges by its exit status, while terminate_process asks Windows
 * directly. The list is a picture of one moment, so a process in it may have ended by the time it
 * is used.
 */
#include "platform/process_list.h"

#include <string>

#include <windows.h>

#include <tlhelp32.h>

#include "platform/system_error.h"
#include "platform/win32/command_line.h"
#include "platform/win32/win32_util.h"

namespace slv::platform {

namespace {

using win32::OwnedHandle;

// taskkill answers within a second or two; one that has not ended by then is stuck.
constexpr DWORD kill_tool_limit_ms = 30'000;

std::wstring system_program(const wchar_t* name)
{
    wchar_t folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    std::wstring path(folder, length > 0 && length < MAX_PATH ? length : 0);
    // The system folder normally comes without a closing backslash: C:\Windows\System32 becomes
    // C:\Windows\System32\taskkill.exe.
    if (!path.empty() && path.back() != L'\\') {
        path += L'\\';
    }
    return path + name;
}

} // namespace

std::vector<ProcessInfo> process_snapshot()
{
    std::vector<ProcessInfo> processes;
    const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
        return processes;
    }
    PROCESSENTRY32W entry{};
    // The first call fails unless the structure states its size.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        // Id 0 is the idle process, which is no program.
        if (entry.th32ProcessID != 0) {
            processes.push_back({entry.th32ProcessID, win32::to_utf8(entry.szExeFile)});
        }
    }
    return processes;
}

Result<void> kill_process(std::uint32_t pid)
{
    // The system's own forced task-kill tool, started without a console window and waited for.
    const std::wstring program = system_program(L"taskkill.exe");
    std::wstring command = win32::build_command_line(program, {L"/PID", std::to_wstring(pid), L"/F"});
    const auto started = win32::start_with_null_streams(program, command, CREATE_NO_WINDOW);
    if (!started) {
        return fail(os_error_text(static_cast<int>(started.error())));
    }
    // Only a reference: the handle belongs to the start result, which must live until the exit
    // code is read.
    const OwnedHandle& process = started->process;
    if (WaitForSingleObject(process.get(), kill_tool_limit_ms) != WAIT_OBJECT_0) {
        // Ends the stuck tool, not the target, which may be running or gone by now.
        TerminateProcess(process.get(), 1);
        return fail(os_error_text(WAIT_TIMEOUT));
    }
    // Starts as a failure, so an exit code that can't be read is not taken for success.
    DWORD exit_code = 1;
    GetExitCodeProcess(process.get(), &exit_code);
    if (exit_code != 0) {
        return fail("taskkill could not end process " + std::to_string(pid) + " (exit status "
            + std::to_string(exit_code) + ")");
    }
    return {};
}

Result<void> terminate_process(std::uint32_t pid)
{
    const OwnedHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (!process.valid()) {
        return fail(last_os_error_text());
    }
    // Success means the end has been set in motion; nothing here waits until the process is gone.
    // Its exit code will be 1.
    if (!TerminateProcess(process.get(), 1)) {
        return fail(last_os_error_text());
    }
    return {};
}

} // namespace slv::platform
