// The file descriptor a platform handle holds: handles are std::intptr_t so that the same classes
// can hold a Windows HANDLE.
#pragma once

#include <cstdint>

namespace slv::platform::posix {

inline int descriptor(std::intptr_t handle)
{
    return static_cast<int>(handle);
}

} // namespace slv::platform::posix
