/*
 * Describes what stands at a path through a single stat call, whose device and inode together
 * identify the file whatever name it is reached by.
 */
#include "platform/file_details.h"

#include <sys/stat.h>

#include "platform/system_error.h"

namespace slv::platform {

Result<FileDetails> file_details(const std::filesystem::path& path)
{
    struct stat st { };
    // stat follows links, so a link is described by its target and a dangling one fails.
    if (::stat(path.c_str(), &st) != 0) {
        return fail(last_os_error_text());
    }
    FileDetails details;
    details.kind = S_ISDIR(st.st_mode) ? FileKind::folder
        : S_ISREG(st.st_mode)          ? FileKind::file
                                       : FileKind::other;
    details.size = static_cast<std::uint64_t>(st.st_size);
    details.device = static_cast<std::uint64_t>(st.st_dev);
    details.inode = static_cast<std::uint64_t>(st.st_ino);
    return details;
}

} // namespace slv::platform
