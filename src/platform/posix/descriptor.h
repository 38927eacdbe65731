// File descriptors: the one a platform handle holds (handles are std::intptr_t so that the same
// classes can hold a Windows HANDLE), and an owner that closes one when it goes.
#pragma once

#include <cstdint>
#include <utility>

#include <unistd.h>

namespace slv::platform::posix {

inline int descriptor(std::intptr_t handle)
{
    return static_cast<int>(handle);
}

// Closes its descriptor when it goes out of scope; -1 holds none.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    [[nodiscard]] int get() const { return m_fd; }
    // Closes now, reporting the result (a deferred write error can show up here).
    int close()
    {
        return ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd;
};

} // namespace slv::platform::posix
