/*
 * Keeps one name in a small text file: saving writes the text as given, while reading trims it and
 * treats a blank file like an absent one.
 */
#include "storage/saved_ucp.h"

#include "core/text.h"
#include "platform/files.h"

namespace slv {

std::optional<std::string> get_saved_ucp(const LauncherFolders& folders)
{
    auto text = read_text_file(folders.saved_ucp_file());
    if (!text) {
        return std::nullopt;
    }
    const std::string_view name = trim_unicode(*text);
    if (name.empty()) {
        return std::nullopt;
    }
    // A copy, because name points into text, which ends with this call.
    return std::string(name);
}

void save_ucp(const LauncherFolders& folders, std::string_view name)
{
    (void)platform::write_file_atomic(folders.saved_ucp_file(), name);
}

} // namespace slv
