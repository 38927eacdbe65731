/*
 * Finds the folders the launcher works with and picks the one it keeps its files in. That choice
 * takes the executable's folder if it lies outside the system folders and a trial file can be
 * created there, and the per-user folder otherwise. Lookups that fail give an empty optional,
 * except the temporary folder, which has fallbacks.
 */
#include "platform/paths.h"

#include <string>
#include <system_error>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32/win32_util.h"

namespace slv::platform {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id)
{
    wchar_t* path = nullptr;
    std::optional<std::filesystem::path> result;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path != nullptr) {
        result = std::filesystem::path(path);
    }
    // Must be freed whether or not the call succeeded; null is fine here.
    CoTaskMemFree(path);
    return result;
}

// The program folders belong to installers, which remove what they installed and nothing
// else; an administrator, who could write there, must not leave a game in them either.
bool is_system_folder(const std::filesystem::path& dir)
{
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(dir, ec).lexically_normal();
    for (const auto& id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86, FOLDERID_Windows}) {
        const auto system = known_folder(id);
        if (!system || system->empty()) {
            continue;
        }
        // Below C:\Program Files, C:\Program Files\Game gives "Game" and counts as inside, as does
        // the folder itself, which gives ".". C:\Games gives "..\Games" and does not; another
        // drive gives an empty path.
        const auto relative = absolute.lexically_relative(system->lexically_normal());
        if (!relative.empty() && *relative.begin() != "..") {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<std::filesystem::path> executable_path()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::nullopt;
        }
        // A path that doesn't fit is cut and the full buffer size returned, so only a smaller
        // length proves it whole. The buffer doubles from 260 up to 33280 before giving up.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // Cut to the buffer: try a larger one (long paths reach 32767 characters).
        if (buffer.size() >= 32768) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::filesystem::path> local_app_data_dir()
{
    return known_folder(FOLDERID_LocalAppData);
}

std::filesystem::path temp_dir()
{
    wchar_t buffer[MAX_PATH + 2] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    // When the buffer is too small, the result is the size needed and not a length, so the buffer
    // must not be used.
    if (length == 0 || length > MAX_PATH + 1) {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        return ec ? std::filesystem::path(L"C:\\Windows\\Temp") : dir;
    }
    return std::filesystem::path(std::wstring(buffer, length));
}

// Tries a real creation, as that takes in permissions and read-only media alike. CREATE_NEW never
// touches an existing file; a name already taken leads to another attempt, and any other error
// means no.
bool can_create_files_in(const std::filesystem::path& dir)
{
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        const auto probe = dir
            / (L".slv-write-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-"
                + std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt));
        // Deleted by the system as soon as the handle closes.
        HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            return false;
        }
    }
    return false;
}

std::filesystem::path launcher_folder(
    const std::filesystem::path& executable_dir, const std::filesystem::path& per_user_dir)
{
    // The system folder test comes first: an administrator would pass the creation test there, and
    // this way no trial file is made in such a folder.
    if (!is_system_folder(executable_dir) && can_create_files_in(executable_dir)) {
        return executable_dir;
    }
    std::error_code ignored;
    // An error is ignored, so the returned folder is not certain to exist.
    std::filesystem::create_directories(per_user_dir, ignored);
    return per_user_dir;
}

} // namespace slv::platform
