#include "tests/support/links.h"

#include <windows.h>

#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/win32/command_line.h"
#include "platform/win32/win32_util.h"

namespace slv::test {

namespace {

namespace fs = std::filesystem;
using platform::win32::OwnedHandle;

// Windows 10 1703 and later make a symbolic link without privilege in Developer Mode when asked
// to; older systems refuse the unknown flag, and are asked again without it.
constexpr DWORD unprivileged_create = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE

bool seen_as_link(const fs::path& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction: an empty folder given a mount-point reparse point that names the target. Laid out
// by hand, as mingw's headers keep REPARSE_DATA_BUFFER for drivers.
Result<void> make_junction(const fs::path& target, const fs::path& link)
{
    const std::wstring print_name = fs::absolute(target).make_preferred().native();
    const std::wstring substitute = L"\\??\\" + print_name;
    const std::size_t names_bytes = (substitute.size() + 1 + print_name.size() + 1) * sizeof(wchar_t);
    constexpr std::size_t header_bytes = 8; // tag, data length, reserved
    constexpr std::size_t offsets_bytes = 8; // the two names' offsets and lengths
    if (offsets_bytes + names_bytes > MAXIMUM_REPARSE_DATA_BUFFER_SIZE - header_bytes) {
        return fail(platform::os_error_text(ERROR_FILENAME_EXCED_RANGE));
    }
    std::vector<BYTE> buffer(header_bytes + offsets_bytes + names_bytes);
    auto put16 = [&buffer](std::size_t at, std::size_t value) {
        const WORD word = static_cast<WORD>(value);
        std::memcpy(buffer.data() + at, &word, sizeof word);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, sizeof tag);
    put16(4, offsets_bytes + names_bytes);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print_name.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print_name.c_str(),
        (print_name.size() + 1) * sizeof(wchar_t));

    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        return fail(platform::last_os_error_text());
    }
    DWORD error = ERROR_SUCCESS;
    {
        const OwnedHandle folder(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        DWORD returned = 0;
        if (!folder.valid()
            || !DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr)) {
            error = GetLastError();
        }
    }
    if (error != ERROR_SUCCESS) {
        RemoveDirectoryW(link.c_str());
        return fail(platform::os_error_text(static_cast<int>(error)));
    }
    return {};
}

Result<void> make_symbolic_link(const fs::path& target, const fs::path& link, bool folder)
{
    const DWORD kind = folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), kind | unprivileged_create)) {
        if (GetLastError() != ERROR_INVALID_PARAMETER
            || !CreateSymbolicLinkW(link.c_str(), target.c_str(), kind)) {
            return fail(platform::last_os_error_text());
        }
    }
    // Wine's CreateSymbolicLinkW reports success and makes nothing.
    if (!seen_as_link(link)) {
        return fail("CreateSymbolicLinkW reported success, but no link is there");
    }
    return {};
}

// The Linux side of Wine, reached the way Wine offers: its own names for paths, and Linux
// programs started like Windows ones.

using UnixFileName = char*(CDECL*)(LPCWSTR);

std::optional<std::string> unix_file_name(const fs::path& path)
{
    static const auto convert = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) {
        return std::nullopt;
    }
    char* name = convert(fs::absolute(path).c_str());
    if (name == nullptr) {
        return std::nullopt;
    }
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Runs `command` (a shell command using "$1", "$2"...) with Linux's shell and waits for its end.
// Wine starts a Linux program as it starts a Windows one, but the handle it returns does not
// follow the program, so the shell ends by writing its status and messages to a file that is
// waited for.
Result<void> run_on_linux(const std::string& command, const std::vector<std::string>& args)
{
    static std::atomic<unsigned> counter{0};
    const fs::path done = fs::temp_directory_path()
        / (L"slv-linux-done-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++));
    const auto done_unix = unix_file_name(done);
    if (!done_unix) {
        return fail("Wine gives no Linux name for " + done.string());
    }
    const std::string script = "d=$1; shift; out=$( (" + command
        + ") 2>&1 ); printf '%s\\n%s' \"$?\" \"$out\" >\"$d.part\" && mv -- \"$d.part\" \"$d\"";
    std::vector<std::wstring> wide_args
        = {L"-c", platform::win32::to_wide(script), L"sh", platform::win32::to_wide(*done_unix)};
    for (const auto& arg : args) {
        wide_args.push_back(platform::win32::to_wide(arg));
    }
    std::wstring line = platform::win32::build_command_line(L"Z:\\bin\\sh", wide_args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
            &startup, &started)) {
        return fail("cannot start Linux's shell: " + platform::last_os_error_text());
    }
    const OwnedHandle process(started.hProcess);
    const OwnedHandle thread(started.hThread);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (std::chrono::steady_clock::now() > deadline) {
            return fail("Linux's shell did not finish: " + command);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string outcome;
    {
        std::ifstream in(done, std::ios::binary);
        outcome.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    DeleteFileW(done.c_str());
    const auto newline = outcome.find('\n');
    if (outcome.substr(0, newline) != "0") {
        return fail("Linux's " + command
            + " failed: " + (newline == std::string::npos ? outcome : outcome.substr(newline + 1)));
    }
    return {};
}

// The test folders in which links were made on the Linux side: Wine deletes the target of such a
// link rather than the link, so only Linux can delete those folders.
std::mutex linux_links_lock;
std::vector<fs::path> linux_links;

bool is_within(const fs::path& path, const fs::path& folder)
{
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

Result<void> make_linux_link(const fs::path& target, const fs::path& link)
{
    const auto target_unix = unix_file_name(target);
    const auto link_unix = unix_file_name(link);
    if (!target_unix || !link_unix) {
        return fail("Wine gives no Linux name for the link or its target");
    }
    if (auto made = run_on_linux("ln -s -- \"$1\" \"$2\"", {*target_unix, *link_unix}); !made) {
        return made;
    }
    {
        const std::lock_guard lock(linux_links_lock);
        linux_links.push_back(link);
    }
    if (!seen_as_link(link)) {
        // As Wine 8 shows a link to a file or to nothing: the file itself, or no entry at all.
        (void)run_on_linux("rm -f -- \"$1\"", {*link_unix});
        return fail("Wine does not show a Linux link to " + target.string() + " as a link");
    }
    return {};
}

} // namespace

Result<void> make_link(const fs::path& target, const fs::path& link)
{
    const bool folder = platform::is_directory(target);
    std::string reasons;
    if (folder) {
        auto junction = make_junction(target, link);
        if (junction) {
            return {};
        }
        reasons = "junction: " + junction.error();
    }
    auto symbolic = make_symbolic_link(target, link, folder);
    if (symbolic) {
        return {};
    }
    reasons += (reasons.empty() ? "" : "; ") + std::string("symbolic link: ") + symbolic.error();
    if (running_under_wine()) {
        auto linux_link = make_linux_link(target, link);
        if (linux_link) {
            return {};
        }
        reasons += "; Linux link: " + linux_link.error();
    }
    return fail(reasons);
}

void remove_test_folder(const fs::path& folder)
{
    bool linux_side = false;
    {
        const std::lock_guard lock(linux_links_lock);
        const auto below = std::remove_if(linux_links.begin(), linux_links.end(),
            [&folder](const fs::path& link) { return is_within(link, folder); });
        linux_side = below != linux_links.end();
        linux_links.erase(below, linux_links.end());
    }
    if (linux_side) {
        if (const auto unix_name = unix_file_name(folder)) {
            (void)run_on_linux("rm -rf -- \"$1\"", {*unix_name});
            return;
        }
    }
    // Not std::filesystem::remove_all, which mingw's build lets into junctions.
    (void)platform::remove_tree(folder);
}

bool running_under_wine()
{
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

} // namespace slv::test
