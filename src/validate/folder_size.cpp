#include "validate/folder_size.h"

#include <limits>
#include <system_error>

#include "platform/files.h"
#include "platform/system_error.h"

namespace slv {

namespace {

namespace fs = std::filesystem;

Result<std::uint64_t> sum_folder(const fs::path& folder)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return fail(platform::os_error_text(ec));
    }
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        const fs::file_status own = fs::symlink_status(entry, ec);
        if (ec) {
            return fail(platform::os_error_text(ec));
        }
        std::uint64_t size = 0;
        // The system is asked as well: mingw's C++ library takes a junction or a folder link on
        // Windows for a plain folder, which would count what lies outside and loop on a link
        // back up the tree.
        if (fs::is_symlink(own) || platform::own_kind(entry) == platform::OwnKind::link) {
            continue;
        }
        if (fs::is_directory(own)) {
            auto sub = sum_folder(entry);
            if (!sub) {
                return sub;
            }
            size = *sub;
        } else if (fs::is_regular_file(own)) {
            size = fs::file_size(entry, ec);
            if (ec) {
                return fail(platform::os_error_text(ec));
            }
        }
        // Pipes, sockets and device nodes have no size of their own to count.
        if (size > std::numeric_limits<std::uint64_t>::max() - total) {
            return fail(std::string(modloader_folder_invalid_message));
        }
        total += size;
    }
    if (ec) {
        return fail(platform::os_error_text(ec));
    }
    return total;
}

} // namespace

Result<std::uint64_t> folder_total_size(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return std::uint64_t{0};
    }
    return sum_folder(folder);
}

} // namespace slv
