#include "validate/file_allowlist.h"

#include <string>

#include "core/text.h"

namespace slv {

bool is_allowed(std::span<const AllowedFile> allowlist, std::string_view name, std::uint64_t size)
{
    if (name.empty()) {
        return false;
    }
    // The lists hold ASCII names, so comparing them without ASCII case against the fully
    // lower-cased file name is the same as lower-casing both.
    const std::string lowered = to_lower_unicode(name);
    for (const AllowedFile& entry : allowlist) {
        if (!equals_ignoring_ascii_case(lowered, entry.name)) {
            continue;
        }
        const std::uint64_t difference = size > entry.size ? size - entry.size : entry.size - size;
        if (difference <= allowlist_size_tolerance) {
            return true;
        }
    }
    return false;
}

} // namespace slv
