// What an open file does the same way on every system: ownership of its handle.
#include "platform/open_file.h"

#include <utility>

namespace slv::platform {

OpenFile::OpenFile(std::intptr_t handle)
    : m_handle(handle)
{
}

OpenFile::OpenFile(OpenFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, no_handle))
{
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept
{
    if (this != &other) {
        (void)close();
        m_handle = std::exchange(other.m_handle, no_handle);
    }
    return *this;
}

OpenFile::~OpenFile()
{
    (void)close();
}

bool OpenFile::is_open() const
{
    return m_handle != no_handle;
}

} // namespace slv::platform
