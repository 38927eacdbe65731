#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system_error.h"

namespace slv::platform {

Result<std::optional<FileLock>> FileLock::try_take(const std::filesystem::path& path)
{
    // flock, not fcntl's record locks: those belong to the process, so a second lock of the same
    // file within it would succeed, and closing any descriptor of the file would drop them.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        return fail(path.string() + ": " + last_os_error_text());
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        return std::optional<FileLock>(FileLock(descriptor));
    }
    const int error = errno;
    (void)::close(descriptor);
    if (error == EWOULDBLOCK) {
        return std::optional<FileLock>();
    }
    return fail(path.string() + ": " + os_error_text(error));
}

FileLock::FileLock(FileLock&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1))
{
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        if (m_handle >= 0) {
            (void)::close(static_cast<int>(m_handle));
        }
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

FileLock::~FileLock()
{
    if (m_handle >= 0) {
        (void)::close(static_cast<int>(m_handle));
    }
}

} // namespace slv::platform
