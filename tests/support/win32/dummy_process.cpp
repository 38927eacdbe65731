// The Windows stand-ins for game processes: copies of a tiny program that only waits
// (slv_dummy_game.exe, built beside the test programs) started under chosen file names, so that
// the Toolhelp snapshot shows them as it would show the game. Under Wine these are Wine
// processes, which is what a game started under Wine is.
#include "tests/support/dummy_process.h"

#include <algorithm>
#include <cwchar>
#include <stdexcept>
#include <vector>

#include <windows.h>

#include <tlhelp32.h>

namespace slv::test {
namespace fs = std::filesystem;

namespace {

std::wstring wide(std::string_view utf8)
{
    if (utf8.empty()) {
        return {};
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

std::string narrow(std::wstring_view text)
{
    if (text.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

fs::path waiting_program()
{
    std::wstring own(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()));
        if (length < own.size()) {
            own.resize(length);
            break;
        }
        own.resize(own.size() * 2);
    }
    return fs::path(own).parent_path() / L"slv_dummy_game.exe";
}

// Every stand-in joins this job, which ends them all when the test program ends, however it
// ends (a failed assertion, a crash, a timeout): none can outlive the program that started it.
HANDLE stand_in_job()
{
    static const HANDLE job = [] {
        const HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (created == nullptr) {
            throw std::runtime_error("cannot create the stand-ins' job: error " + std::to_string(GetLastError()));
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            throw std::runtime_error("cannot set the stand-ins' job limits: error " + std::to_string(GetLastError()));
        }
        return created;
    }();
    return job;
}

// This program's environment with `extra` ("NAME=value") added, as a block for CreateProcessW.
std::wstring environment_with(const std::vector<std::string>& extra)
{
    std::wstring block;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
            block.append(entry).push_back(L'\0');
        }
        FreeEnvironmentStringsW(current);
    }
    for (const auto& entry : extra) {
        block.append(wide(entry)).push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

HANDLE null_device(DWORD access)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

} // namespace

// The first argument only matters where the process table shows it (Linux); Windows lists the
// executable's file name, so it is not passed on. The extra environment is: the stand-in loads
// the module named by SLV_DUMMY_LOAD, as a game loads its plugins.
//
// Under Wine a child started without standard handles of its own writes to its parent's
// standard error, which under CTest is CTest's pipe, and a console program started without a
// console gets a console host process of its own. So a stand-in gets the null device for its
// three streams and no console at all: nothing it leaves behind can keep CTest waiting.
DummyProcess::DummyProcess(const fs::path& folder, std::string_view file_name, std::optional<std::string>,
    const std::vector<std::string>& extra_environment)
    : m_executable(folder / wide(file_name))
{
    const fs::path program = waiting_program();
    if (!fs::exists(program)) {
        throw std::runtime_error(narrow(program.wstring()) + " is missing; the process tests need it");
    }
    fs::copy_file(program, m_executable, fs::copy_options::overwrite_existing);

    const HANDLE input = null_device(GENERIC_READ);
    const HANDLE output = null_device(GENERIC_WRITE);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = output;
    // Only the two null-device handles are inherited, not whatever else the test holds.
    HANDLE inherited[] = {input, output};
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE
        || !InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        throw std::runtime_error("cannot prepare the stand-in's streams: error " + std::to_string(GetLastError()));
    }
    UpdateProcThreadAttribute(
        list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr);
    startup.lpAttributeList = list;

    std::wstring command = L"\"" + m_executable.wstring() + L"\"";
    std::wstring environment = environment_with(extra_environment);
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(m_executable.c_str(), command.data(), nullptr, nullptr, TRUE,
        DETACHED_PROCESS | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
        environment.data(), nullptr, &startup.StartupInfo, &info);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(list);
    CloseHandle(input);
    CloseHandle(output);
    if (!started) {
        throw std::runtime_error("cannot start " + narrow(m_executable.wstring()) + ": error " + std::to_string(error));
    }
    m_pid = static_cast<pid_t>(info.dwProcessId);
    m_handle = reinterpret_cast<std::intptr_t>(info.hProcess);
    if (!AssignProcessToJobObject(stand_in_job(), info.hProcess)) {
        const DWORD job_error = GetLastError();
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hThread);
        end();
        throw std::runtime_error("cannot put " + narrow(m_executable.wstring()) + " into the stand-ins' job: error "
            + std::to_string(job_error));
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
}

DummyProcess::~DummyProcess()
{
    end();
}

bool DummyProcess::running()
{
    if (m_status) {
        return false;
    }
    const auto process = reinterpret_cast<HANDLE>(m_handle);
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
        return true;
    }
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    m_status = static_cast<int>(code);
    return false;
}

// The stand-in never ends by itself, so ending at all means it was ended by force.
bool DummyProcess::ended_by_sigkill()
{
    if (!m_status && m_handle != 0) {
        (void)WaitForSingleObject(reinterpret_cast<HANDLE>(m_handle), 10'000);
    }
    return !running();
}

void DummyProcess::end()
{
    if (m_handle == 0) {
        return;
    }
    const auto process = reinterpret_cast<HANDLE>(m_handle);
    if (!m_status) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10'000);
        m_status = 1;
    }
    CloseHandle(process);
    m_handle = 0;
}

std::vector<platform::ProcessInfo> own_children_snapshot()
{
    // Toolhelp's list carries the parent's id, which the portable snapshot leaves out.
    std::vector<DWORD> children;
    if (const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        snapshot != INVALID_HANDLE_VALUE) {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ParentProcessID == GetCurrentProcessId()) {
                children.push_back(entry.th32ProcessID);
            }
        }
        CloseHandle(snapshot);
    }
    std::vector<platform::ProcessInfo> result;
    for (auto& process : platform::process_snapshot()) {
        if (std::find(children.begin(), children.end(), process.pid) != children.end()) {
            result.push_back(std::move(process));
        }
    }
    return result;
}

} // namespace slv::test
