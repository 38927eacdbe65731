#include "platform/files.h"

#include <atomic>
#include <climits>
#include <optional>
#include <string>

#include <windows.h>

#include "platform/system_error.h"
#include "platform/win32/win32_util.h"

namespace slv::platform {

namespace {

using win32::full_sharing;
using win32::OwnedHandle;

OwnedHandle open_shared(const fs::path& path, DWORD access)
{
    return OwnedHandle(CreateFileW(
        path.c_str(), access, full_sharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The attributes of the file or folder the path leads to, links followed.
std::optional<DWORD> followed_attributes(const fs::path& path)
{
    const OwnedHandle handle = open_shared(path, 0);
    if (!handle.valid()) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) {
        return std::nullopt;
    }
    return info.dwFileAttributes;
}

Result<void> write_all(HANDLE file, std::string_view content)
{
    while (!content.empty()) {
        const DWORD piece = content.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(content.size());
        DWORD written = 0;
        if (!WriteFile(file, content.data(), piece, &written, nullptr)) {
            return fail(last_os_error_text());
        }
        content.remove_prefix(written);
    }
    return {};
}

// A name beside `path` that no other writer of this process or another one picks at once.
std::wstring unique_suffix()
{
    static std::atomic<unsigned> counter{0};
    return std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) + L"-"
        + std::to_wstring(counter.fetch_add(1));
}

} // namespace

bool path_exists(const fs::path& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_regular_file(const fs::path& path)
{
    const auto attributes = followed_attributes(path);
    return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_directory(const fs::path& path)
{
    const auto attributes = followed_attributes(path);
    return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<std::string> read_file(const fs::path& path)
{
    const OwnedHandle file(CreateFileW(
        path.c_str(), GENERIC_READ, full_sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return fail(last_os_error_text());
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return fail(last_os_error_text());
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, got);
    }
    return content;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, FileReaders)
{
    // A file created in the user's own folders inherits their access list, which already keeps
    // other users out; there is no wider default to narrow as there is on Linux.
    fs::path temp = path;
    temp += L".tmp-" + unique_suffix();
    OwnedHandle file(
        CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return fail(last_os_error_text());
    }
    auto discard = [&temp](std::string message) {
        DeleteFileW(temp.c_str());
        return fail(std::move(message));
    };
    if (auto written = write_all(file.get(), content); !written) {
        file.reset();
        return discard(written.error());
    }
    if (!FlushFileBuffers(file.get())) {
        const std::string error = last_os_error_text();
        file.reset();
        return discard(error);
    }
    file.reset();
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return discard(last_os_error_text());
    }
    return {};
}

Result<void> move_replace(const fs::path& from, const fs::path& to)
{
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return fail(last_os_error_text());
    }
    return {};
}

OwnKind own_kind(const fs::path& path)
{
    // GetFileAttributesW describes the entry itself; a reparse point is not followed.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return OwnKind::missing;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return OwnKind::link;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? OwnKind::folder : OwnKind::file;
}

namespace {

bool missing_error(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Deletes one entry whose attributes are known. A read-only file or folder loses that flag
// first, as Explorer does, since the whole tree is to go.
DWORD remove_entry(const fs::path& path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    // A folder link or junction is removed as a folder, which takes the link and not its target.
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str())
                                                                       : DeleteFileW(path.c_str());
    const DWORD error = removed ? ERROR_SUCCESS : GetLastError();
    return missing_error(error) ? ERROR_SUCCESS : error;
}

// The tree below `folder`, then the folder. Only real folders are entered: the attributes come
// from the listing itself, which reports a link as a reparse point without following it.
// Returns the first failure, after deleting whatever else it could.
DWORD remove_below_and(const fs::path& folder, DWORD attributes)
{
    DWORD first_error = ERROR_SUCCESS;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found,
            FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) {
                return error;
            }
        } else {
            do {
                const std::wstring_view name = found.cFileName;
                if (name == L"." || name == L"..") {
                    continue;
                }
                const fs::path child = folder / name;
                const DWORD child_attributes = found.dwFileAttributes;
                const bool real_folder = (child_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                    && (child_attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
                const DWORD error = real_folder ? remove_below_and(child, child_attributes)
                                                : remove_entry(child, child_attributes);
                if (first_error == ERROR_SUCCESS) {
                    first_error = error;
                }
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    const DWORD error = remove_entry(folder, attributes);
    return first_error != ERROR_SUCCESS ? first_error : error;
}

} // namespace

Result<void> remove_tree(const fs::path& path)
{
    // Not std::filesystem::remove_all: mingw's library takes a junction or folder link for a
    // folder and empties its target, wherever that lies.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (missing_error(error)) {
            return {};
        }
        return fail(os_error_text(static_cast<int>(error)));
    }
    const DWORD error = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? remove_below_and(path, attributes)
                                                                     : remove_entry(path, attributes);
    if (error != ERROR_SUCCESS) {
        return fail(os_error_text(static_cast<int>(error)));
    }
    return {};
}

Result<void> delete_file(const fs::path& path)
{
    if (!DeleteFileW(path.c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            return fail(os_error_text(static_cast<int>(error)));
        }
    }
    return {};
}

Result<void> create_directories(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        return fail(os_error_text(ec));
    }
    return {};
}

Result<void> flush_file_to_disk(const fs::path& path)
{
    const OwnedHandle file = open_shared(path, GENERIC_WRITE);
    if (!file.valid()) {
        return fail(last_os_error_text());
    }
    if (!FlushFileBuffers(file.get())) {
        return fail(last_os_error_text());
    }
    return {};
}

Result<fs::path> make_unique_folder(const fs::path& parent, std::string_view prefix)
{
    const std::wstring start = win32::to_wide(prefix);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = parent / (start + unique_suffix());
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            return candidate;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return fail(last_os_error_text());
        }
    }
    return fail(os_error_text(ERROR_ALREADY_EXISTS));
}

} // namespace slv::platform
