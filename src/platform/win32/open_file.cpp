/*
 * Wraps a Win32 file handle, kept as an integer, for reading or for writing. The mode given to
 * open decides the access and what happens to a file that exists or is missing. Reads name their
 * own offset, while writes go to the handle's file position, which seek and append mode set.
 * Failures come back as the system's error text.
 */
#include "platform/open_file.h"

#include <algorithm>
#include <utility>

#include <windows.h>

#include "platform/system_error.h"
#include "platform/win32/win32_util.h"

namespace slv::platform {

namespace {

using win32::full_sharing;

// ReadFile and WriteFile take a DWORD count; larger pieces go in several calls.
constexpr std::size_t largest_call = std::size_t{1} << 30;

HANDLE handle_of(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle); // NOLINT(performance-no-int-to-ptr)
}

} // namespace

Result<OpenFile> OpenFile::open(const std::filesystem::path& path, Mode mode)
{
    const DWORD access = mode == Mode::read ? GENERIC_READ : GENERIC_WRITE;
    // Reading needs an existing file, truncating empties or creates it, and appending creates it
    // if missing but keeps its content.
    const DWORD disposition = mode == Mode::read ? OPEN_EXISTING
        : mode == Mode::write_truncate           ? CREATE_ALWAYS
                                                 : OPEN_ALWAYS;
    // No security attributes: the handle is not inheritable.
    HANDLE file = CreateFileW(
        path.c_str(), access, full_sharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail(last_os_error_text());
    }
    OpenFile opened(reinterpret_cast<std::intptr_t>(file));
    // A fresh handle stands at 0, so without this move an append would overwrite the start. The
    // move happens once, not before each write.
    if (mode == Mode::write_append) {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(file, zero, nullptr, FILE_END)) {
            return fail(last_os_error_text());
        }
    }
    return opened;
}

Result<std::uint64_t> OpenFile::size() const
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(m_handle), &size)) {
        return fail(last_os_error_text());
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

// A count shorter than the buffer means the file ended, not that reading failed. With 10 bytes in
// the file, 4 asked at offset 8 gives 2: the next pass asks at 10 and meets the end.
Result<std::size_t> OpenFile::read_at(std::uint64_t offset, std::span<char> out) const
{
    std::size_t got = 0;
    while (got < out.size()) {
        const std::uint64_t at = offset + got;
        // The 64-bit offset travels in two halves: 0x100000005 becomes OffsetHigh 1 and Offset 5.
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto want = static_cast<DWORD>(std::min(out.size() - got, largest_call));
        DWORD n = 0;
        if (!ReadFile(handle_of(m_handle), out.data() + got, want, &n, &where)) {
            // With an explicit offset, the end of the file arrives as this error instead of a
            // successful read of 0 bytes.
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return fail(last_os_error_text());
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return got;
}

Result<void> OpenFile::write(std::span<const char> bytes)
{
    // Moves on by what was really written. If a later piece fails, the earlier ones stay in the
    // file.
    while (!bytes.empty()) {
        const auto want = static_cast<DWORD>(std::min(bytes.size(), largest_call));
        DWORD n = 0;
        if (!WriteFile(handle_of(m_handle), bytes.data(), want, &n, nullptr)) {
            return fail(last_os_error_text());
        }
        bytes = bytes.subspan(n);
    }
    return {};
}

Result<void> OpenFile::seek(std::uint64_t position)
{
    LARGE_INTEGER target{};
    target.QuadPart = static_cast<LONGLONG>(position);
    if (!SetFilePointerEx(handle_of(m_handle), target, nullptr, FILE_BEGIN)) {
        return fail(last_os_error_text());
    }
    return {};
}

Result<void> OpenFile::close()
{
    if (m_handle == no_handle) {
        return {};
    }
    // The handle is given up before the result is known, so a second close does nothing even after
    // a failed one.
    if (!CloseHandle(handle_of(std::exchange(m_handle, no_handle)))) {
        return fail(last_os_error_text());
    }
    return {};
}

} // namespace slv::platform
