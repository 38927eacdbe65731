#include "tests/support/links.h"

#include <system_error>

#include "platform/system_error.h"

namespace slv::test {

namespace fs = std::filesystem;

Result<void> make_link(const fs::path& target, const fs::path& link)
{
    // One kind of link serves folders, files and nothing alike.
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) {
        return fail(platform::os_error_text(ec));
    }
    return {};
}

void remove_test_folder(const fs::path& folder)
{
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so they can be removed. Neither
    // the listing nor remove_all follows a symbolic link here.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(folder, ec);
}

bool running_under_wine()
{
    return false;
}

} // namespace slv::test
