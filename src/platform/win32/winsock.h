// Winsock must be started once per process before any socket or name lookup. Private to
// platform/win32.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace slv::platform::win32 {

// Starts Winsock on the first call; later calls return its first result. Any thread.
[[nodiscard]] bool winsock_ready();

} // namespace slv::platform::win32
