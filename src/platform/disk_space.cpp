// The C++ library asks the system itself (statvfs, GetDiskFreeSpaceExW), so one implementation
// serves every platform.
#include "platform/disk_space.h"

#include <system_error>

#include "platform/system_error.h"

namespace slv::platform {

Result<std::uint64_t> free_disk_space(const std::filesystem::path& folder)
{
    std::error_code ec;
    const std::filesystem::space_info info = std::filesystem::space(folder, ec);
    if (ec) {
        return fail(os_error_text(ec));
    }
    return static_cast<std::uint64_t>(info.available);
}

} // namespace slv::platform
