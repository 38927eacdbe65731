// The operating system's own description of an error, which is what the player reads when an
// OS call fails.
#pragma once

#include <string>
#include <system_error>

namespace slv::platform {

// Description of an OS error number (errno on Linux, GetLastError on Windows).
[[nodiscard]] std::string os_error_text(int code);

// Description of the calling thread's last OS error.
[[nodiscard]] std::string last_os_error_text();

// Description carried by a std::error_code from std::filesystem.
[[nodiscard]] std::string os_error_text(const std::error_code& ec);

} // namespace slv::platform
