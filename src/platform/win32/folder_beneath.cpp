#include "platform/folder_beneath.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/win32/win32_util.h"

namespace slv::platform {

namespace {

using win32::OwnedHandle;

constexpr std::intptr_t no_handle = 0;

// What FolderBeneath keeps on Windows: the root's path and an open handle to it, which without
// delete sharing keeps the root from being renamed or replaced while files are written below it.
struct Root {
    fs::path path;
    OwnedHandle handle;
};

Root* root_of(std::intptr_t handle)
{
    return reinterpret_cast<Root*>(handle);
}

HANDLE file_of(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

bool equals_ascii_upper(std::wstring_view name, std::wstring_view upper)
{
    if (name.size() != upper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const wchar_t c
            = name[i] >= L'a' && name[i] <= L'z' ? static_cast<wchar_t>(name[i] - L'a' + L'A') : name[i];
        if (c != upper[i]) {
            return false;
        }
    }
    return true;
}

// Windows reads some names as something other than a file in this folder: a device ("CON",
// "nul.txt", "COM1"), an alternate data stream ("a:b"), or, once it drops trailing dots and
// spaces, another name (". ." is "..", "readme.txt." is "readme.txt"). Such a part is refused.
bool is_plain_windows_name(std::wstring_view name)
{
    if (name.empty() || name == L"." || name == L"..") {
        return false;
    }
    if (name.back() == L'.' || name.back() == L' ') {
        return false;
    }
    for (const wchar_t c : name) {
        if (c < 32 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) {
            return false;
        }
    }
    // A device name stays a device with any extension, and with spaces before it.
    std::wstring_view stem = name.substr(0, name.find(L'.'));
    while (!stem.empty() && stem.back() == L' ') {
        stem.remove_suffix(1);
    }
    static constexpr std::array<std::wstring_view, 6> devices
        = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const auto device : devices) {
        if (equals_ascii_upper(stem, device)) {
            return false;
        }
    }
    if (stem.size() == 4
        && (equals_ascii_upper(stem.substr(0, 3), L"COM") || equals_ascii_upper(stem.substr(0, 3), L"LPT"))) {
        // COM0-9 and LPT0-9, and the superscript digits Windows also takes there.
        const wchar_t digit = stem[3];
        if ((digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2'
            || digit == L'\u00B3') {
            return false;
        }
    }
    return true;
}

// The parts of `relative`, each a plain name.
Result<std::vector<std::wstring>> plain_parts(const fs::path& relative)
{
    std::vector<std::wstring> parts;
    if (relative.has_root_name() || relative.has_root_directory()) {
        return fail(os_error_text(ERROR_INVALID_NAME));
    }
    for (const auto& part : relative) {
        if (!is_plain_windows_name(part.native())) {
            return fail(os_error_text(ERROR_INVALID_NAME));
        }
        parts.push_back(part.native());
    }
    return parts;
}

// Opens the folder `path` itself, not what a link there points to; folders that are links
// (symbolic links, junctions, any reparse point) are refused.
Result<OwnedHandle> open_folder_not_following(const fs::path& path)
{
    OwnedHandle folder(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder.valid()) {
        return fail(last_os_error_text());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info)) {
        return fail(last_os_error_text());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return fail(os_error_text(ERROR_CANT_ACCESS_FILE));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return fail(os_error_text(ERROR_DIRECTORY));
    }
    // Wine opens a Linux link to a folder as the folder it leads to even here, and shows it as a
    // reparse point only to a question by name. On Windows the handle already answered, and
    // holding it keeps the entry from being replaced before this second answer.
    const DWORD by_name = GetFileAttributesW(path.c_str());
    if (by_name == INVALID_FILE_ATTRIBUTES) {
        return fail(last_os_error_text());
    }
    if ((by_name & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return fail(os_error_text(ERROR_CANT_ACCESS_FILE));
    }
    return folder;
}

// Creates and opens each folder of `parts` in turn below the root. The handles stay open
// without delete sharing, so no folder on the way can be swapped for a link meanwhile.
Result<std::vector<OwnedHandle>> walk(
    const Root& root, const std::vector<std::wstring>& parts, std::size_t folders, fs::path& reached)
{
    std::vector<OwnedHandle> held;
    reached = root.path;
    for (std::size_t i = 0; i < folders; ++i) {
        reached /= parts[i];
        if (!CreateDirectoryW(reached.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return fail(last_os_error_text());
        }
        auto folder = open_folder_not_following(reached);
        if (!folder) {
            return fail(folder.error());
        }
        held.push_back(std::move(*folder));
    }
    return held;
}

} // namespace

FileBeneath::FileBeneath(std::intptr_t handle)
    : m_handle(handle)
{
    m_pending.reserve(write_gather_size);
}

FileBeneath::FileBeneath(FileBeneath&& other) noexcept
    : m_handle(std::exchange(other.m_handle, no_handle))
    , m_pending(std::move(other.m_pending))
{
}

FileBeneath& FileBeneath::operator=(FileBeneath&& other) noexcept
{
    if (this != &other) {
        (void)close();
        m_handle = std::exchange(other.m_handle, no_handle);
        m_pending = std::move(other.m_pending);
    }
    return *this;
}

FileBeneath::~FileBeneath()
{
    (void)close();
}

Result<void> FileBeneath::write(std::span<const char> bytes)
{
    if (m_pending.size() + bytes.size() > write_gather_size) {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
    }
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void> FileBeneath::flush()
{
    std::size_t done = 0;
    while (done < m_pending.size()) {
        const std::size_t left = m_pending.size() - done;
        const DWORD piece = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file_of(m_handle), m_pending.data() + done, piece, &written, nullptr)) {
            return fail(last_os_error_text());
        }
        done += written;
    }
    m_pending.clear();
    return {};
}

Result<void> FileBeneath::close()
{
    if (m_handle == no_handle) {
        return {};
    }
    auto flushed = flush();
    const BOOL closed = CloseHandle(file_of(m_handle));
    const std::string close_error = closed ? std::string() : last_os_error_text();
    m_handle = no_handle;
    if (!flushed) {
        return flushed;
    }
    if (!closed) {
        return fail(close_error);
    }
    return {};
}

Result<FolderBeneath> FolderBeneath::open(const fs::path& root)
{
    if (auto made = platform::create_directories(root); !made) {
        return fail(made.error());
    }
    OwnedHandle handle(CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        return fail(last_os_error_text());
    }
    auto* state = new Root{root, std::move(handle)};
    return FolderBeneath(reinterpret_cast<std::intptr_t>(state));
}

FolderBeneath::FolderBeneath(FolderBeneath&& other) noexcept
    : m_handle(std::exchange(other.m_handle, no_handle))
{
}

FolderBeneath& FolderBeneath::operator=(FolderBeneath&& other) noexcept
{
    if (this != &other) {
        delete root_of(m_handle);
        m_handle = std::exchange(other.m_handle, no_handle);
    }
    return *this;
}

FolderBeneath::~FolderBeneath()
{
    delete root_of(m_handle);
}

Result<void> FolderBeneath::create_folders(const fs::path& relative)
{
    auto parts = plain_parts(relative);
    if (!parts) {
        return fail(parts.error());
    }
    fs::path reached;
    auto held = walk(*root_of(m_handle), *parts, parts->size(), reached);
    if (!held) {
        return fail(held.error());
    }
    return {};
}

Result<FileBeneath> FolderBeneath::create_file(const fs::path& relative)
{
    auto parts = plain_parts(relative);
    if (!parts) {
        return fail(parts.error());
    }
    if (parts->empty()) {
        // No name left: the place of the file is the folder itself.
        return fail(os_error_text(ERROR_DIRECTORY));
    }
    fs::path reached;
    auto held = walk(*root_of(m_handle), *parts, parts->size() - 1, reached);
    if (!held) {
        return fail(held.error());
    }
    const fs::path file_path = reached / parts->back();
    // A link in the file's place is opened as itself and refused, never written through.
    HANDLE file = CreateFileW(file_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail(last_os_error_text());
    }
    OwnedHandle owned(file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        return fail(last_os_error_text());
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return fail(os_error_text(ERROR_CANT_ACCESS_FILE));
    }
    if (!SetEndOfFile(file)) {
        return fail(last_os_error_text());
    }
    return FileBeneath(reinterpret_cast<std::intptr_t>(owned.release()));
}

} // namespace slv::platform
