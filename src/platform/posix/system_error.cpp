/*
 * Turns error numbers and error codes into readable text; last_os_error_text reads errno, so call
 * it before anything else changes it.
 */
#include "platform/system_error.h"

#include <cerrno>

namespace slv::platform {

std::string os_error_text(int code)
{
    return std::system_category().message(code);
}

std::string last_os_error_text()
{
    return os_error_text(errno);
}

std::string os_error_text(const std::error_code& ec)
{
    return ec.message();
}

} // namespace slv::platform
