// The Windows stand-ins for game processes: copies of a tiny program that only waits
// (slv_dummy_game.exe, built beside the test programs) started under chosen file names, so that
// the Toolhelp snapshot shows them as it would show the game. Under Wine these are Wine
// processes, which is what a game started under Wine is.
#include "tests/support/dummy_process.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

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

HANDLE handle_of(pid_t pid)
{
    return OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
        static_cast<DWORD>(pid));
}

} // namespace

// The first argument only matters where the process table shows it (Linux); Windows lists the
// executable's file name, so it is not passed on. Nor is the extra environment, which maps
// files into Linux programs only.
DummyProcess::DummyProcess(const fs::path& folder, std::string_view file_name, std::optional<std::string>,
    const std::vector<std::string>&)
    : m_executable(folder / wide(file_name))
{
    const fs::path program = waiting_program();
    if (!fs::exists(program)) {
        throw std::runtime_error(narrow(program.wstring()) + " is missing; the process tests need it");
    }
    fs::copy_file(program, m_executable, fs::copy_options::overwrite_existing);

    std::wstring command = L"\"" + m_executable.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(m_executable.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
            nullptr, nullptr, &startup, &info)) {
        throw std::runtime_error("cannot start " + narrow(m_executable.wstring()) + ": error "
            + std::to_string(GetLastError()));
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    m_pid = static_cast<pid_t>(info.dwProcessId);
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
    const HANDLE process = handle_of(m_pid);
    if (process == nullptr) {
        m_status = 1;
        return false;
    }
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    if (ended) {
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        m_status = static_cast<int>(code);
    }
    CloseHandle(process);
    return !ended;
}

// The stand-in never ends by itself, so ending at all means it was ended by force.
bool DummyProcess::ended_by_sigkill()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status.has_value();
}

void DummyProcess::end()
{
    if (m_status || m_pid <= 0) {
        return;
    }
    if (const HANDLE process = handle_of(m_pid)) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10'000);
        CloseHandle(process);
    }
    m_status = 1;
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
