/*
 * Starts a Windows program with its standard streams on the null device and keeps hold of it
 * through a move-only owner of its process handle. start_windows_program widens the arguments,
 * joins them into one command line and passes that to start_with_null_streams, which creates the
 * process. The process handle then moves into a ChildProcess, while the thread handle stays behind
 * in the StartedProcess. Errors travel as Windows error codes until start_windows_program turns
 * them into text.
 */
#include "platform/child_process.h"

#include <memory>
#include <utility>

#include <windows.h>

#include "platform/system_error.h"
#include "platform/win32/command_line.h"
#include "platform/win32/win32_util.h"

namespace slv::platform {

namespace {

constexpr std::intptr_t no_handle = 0;

// The null device, inheritable, for the child's three standard streams.
win32::OwnedHandle open_null_device(DWORD access)
{
    // The TRUE makes the handle inheritable; without it the child could not receive the handle as
    // a standard stream.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return win32::OwnedHandle(
        CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
}

} // namespace

ChildProcess::ChildProcess(std::uint32_t pid, std::intptr_t handle)
    : m_pid(pid)
    , m_handle(handle)
{
}

// The source is left with pid 0 and no handle, so that its destructor does not close the handle
// this object now owns.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, 0))
    , m_handle(std::exchange(other.m_handle, no_handle))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    // Without this check, assigning an object to itself would close the handle it is meant to
    // keep.
    if (this != &other) {
        release();
        m_pid = std::exchange(other.m_pid, 0);
        m_handle = std::exchange(other.m_handle, no_handle);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    release();
}

// Closing the handle gives up access to the process but does not end it. The handle is reset
// afterwards, so a second call does nothing; m_pid is left as it was.
void ChildProcess::release()
{
    // -1 is the moved-from or default state the header gives; 0 is none here.
    if (m_handle != no_handle && m_handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
    m_handle = no_handle;
}

namespace win32 {

tl::expected<StartedProcess, DWORD> start_with_null_streams(
    const std::wstring& program, std::wstring& command, DWORD flags, const wchar_t* working_dir)
{
    const OwnedHandle input = open_null_device(GENERIC_READ);
    const OwnedHandle output = open_null_device(GENERIC_WRITE);
    if (!input.valid() || !output.valid()) {
        return tl::unexpected(GetLastError());
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    // Standard error shares the output handle, so two handles serve three streams.
    startup.StartupInfo.hStdError = output.get();

    // Only the two null-device handles are inherited, not whatever else the launcher holds.
    HANDLE inherited[] = {input.get(), output.get()};
    SIZE_T list_size = 0;
    // This first call, given no list, fails by design: it only stores in list_size how many bytes
    // a list for one attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    auto list_memory = std::make_unique<char[]>(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.get());
    bool list_ready = false;
    if (InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        // The list keeps a pointer to `inherited` rather than a copy, so the array and list_memory
        // must both live until CreateProcessW has returned.
        list_ready = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                         sizeof inherited, nullptr, nullptr)
            != FALSE;
        if (list_ready) {
            startup.lpAttributeList = list;
            // CreateProcessW looks at lpAttributeList only when this flag is set.
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        } else {
            DeleteProcThreadAttributeList(list);
        }
    }

    PROCESS_INFORMATION started{};
    // CreateProcessW may write into the command line, hence data() on a string that is not const.
    // Handle inheritance has to be TRUE for the handle list to work, and the null environment
    // gives the child the launcher's own.
    const BOOL created = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
        working_dir, &startup.StartupInfo, &started);
    // Saved at once, because deleting the attribute list may change the thread's last error.
    const DWORD error = GetLastError();
    if (list_ready) {
        DeleteProcThreadAttributeList(list);
    }
    if (!created) {
        return tl::unexpected(error);
    }
    return StartedProcess{OwnedHandle(started.hProcess), OwnedHandle(started.hThread), started.dwProcessId};
}

} // namespace win32

Result<ChildProcess> start_windows_program(const std::filesystem::path& program,
    const std::vector<std::string>& args, const std::filesystem::path& working_dir)
{
    std::vector<std::wstring> wide_args;
    wide_args.reserve(args.size());
    for (const auto& argument : args) {
        wide_args.push_back(win32::to_wide(argument));
    }
    std::wstring command = win32::build_command_line(program.native(), wide_args);
    // An empty working_dir becomes null, which starts the program in the launcher's current
    // folder.
    auto started = win32::start_with_null_streams(
        program.native(), command, CREATE_UNICODE_ENVIRONMENT, working_dir.empty() ? nullptr : working_dir.c_str());
    if (!started) {
        return fail(os_error_text(static_cast<int>(started.error())));
    }
    // release() hands the process handle over, leaving the ChildProcess as the one that closes it.
    return ChildProcess(started->pid, reinterpret_cast<std::intptr_t>(started->process.release()));
}

} // namespace slv::platform
