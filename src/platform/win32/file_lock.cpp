/*
 * Takes an exclusive lock on a file without waiting and holds it for as long as a FileLock keeps
 * the file's handle open. try_take has three outcomes: a lock, an empty optional when someone else
 * holds it, or an error with the path in front. No explicit unlock is made, since closing the
 * handle gives up the lock.
 */
#include "platform/file_lock.h"

#include <windows.h>

#include <utility>

#include "platform/system_error.h"

namespace slv::platform {

namespace {

const std::intptr_t no_lock_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

} // namespace

Result<std::optional<FileLock>> FileLock::try_take(const std::filesystem::path& path)
{
    // Shared for reading and writing, so that a second holder gets as far as the lock itself.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail(path.string() + ": " + last_os_error_text());
    }
    // The zeroed structure starts the range at offset 0, and the two MAXDWORD halves stretch it
    // over the whole file, even an empty one.
    OVERLAPPED whole{};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)
        != FALSE) {
        return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(file)));
    }
    // Read before CloseHandle, which could overwrite it.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        return std::optional<FileLock>();
    }
    return fail(path.string() + ": " + os_error_text(static_cast<int>(error)));
}

FileLock::FileLock(FileLock&& other) noexcept
    : m_handle(std::exchange(other.m_handle, no_lock_handle))
{
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        // A lock already held is given up before the other one is taken over.
        if (m_handle != no_lock_handle) {
            CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        }
        m_handle = std::exchange(other.m_handle, no_lock_handle);
    }
    return *this;
}

FileLock::~FileLock()
{
    if (m_handle != no_lock_handle) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
}

} // namespace slv::platform
