#include "platform/files.h"

#include <system_error>

namespace slv::platform {

void remove_atomic_write_leftovers(const fs::path& path)
{
    // Both systems' write_file_atomic name the temporary file after the target plus this suffix.
    // Compared in the system's own form, so that no name needs converting.
    const fs::path::string_type prefix = path.filename().native() + fs::path(".tmp-").native();
    std::error_code ec;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().native().starts_with(prefix)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

} // namespace slv::platform
