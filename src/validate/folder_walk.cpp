#include "validate/folder_walk.h"

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/file_details.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace slv {

namespace {

namespace fs = std::filesystem;

using FolderIdentity = std::pair<std::uint64_t, std::uint64_t>;

FolderIdentity identity_of(const platform::FileDetails& details)
{
    return {details.device, details.inode};
}

struct OpenFolder {
    fs::directory_iterator it;
    int depth;
};

} // namespace

std::string utf8_file_name(const fs::path& path)
{
    std::u8string raw;
    try {
        raw = path.filename().u8string();
    } catch (const std::exception&) {
        // Windows names are UTF-16 that need not be valid (an unpaired surrogate), and the
        // conversion throws for them where Linux names arrive as bytes; both count as no name.
        return {};
    }
    std::string name(raw.begin(), raw.end());
    return is_valid_utf8(name) ? name : std::string();
}

namespace {

Result<void> walk(const fs::path& folder, Descent descent, const FileVisitor& visit);

} // namespace

Result<void> walk_files(const fs::path& folder, Descent descent, const FileVisitor& visit)
{
    // The file system library reports some faults by throwing (a path it cannot convert); the
    // rules read them as the failure they describe, as any other listing failure.
    try {
        return walk(folder, descent, visit);
    } catch (const fs::filesystem_error& e) {
        return fail(platform::os_error_text(e.code()));
    } catch (const std::system_error& e) {
        return fail(platform::os_error_text(e.code()));
    }
}

namespace {

Result<void> walk(const fs::path& folder, Descent descent, const FileVisitor& visit)
{
    auto root = platform::file_details(folder);
    if (!root) {
        return fail(root.error());
    }
    std::set<FolderIdentity> entered{identity_of(*root)};
    std::error_code ec;
    // An explicit stack rather than recursion: a player can nest folders as deep as the file
    // system allows, and the folder watch runs on a thread with an ordinary stack.
    std::vector<OpenFolder> stack;
    stack.push_back({fs::directory_iterator(folder, ec), 0});
    if (ec) {
        return fail(platform::os_error_text(ec));
    }
    while (!stack.empty()) {
        OpenFolder& top = stack.back();
        if (top.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *top.it;
        const int depth = top.depth;
        top.it.increment(ec);
        if (ec) {
            return fail(platform::os_error_text(ec));
        }
        auto details = platform::file_details(entry.path());
        if (!details) {
            // Asked of the system: mingw's C++ library sees no link on Windows.
            if (platform::own_kind(entry.path()) == platform::OwnKind::link) {
                continue; // a link that leads nowhere
            }
            return fail(details.error());
        }
        if (details->kind == platform::FileKind::folder) {
            if (descent == Descent::own_entries_only || !entered.insert(identity_of(*details)).second) {
                continue;
            }
            stack.push_back({fs::directory_iterator(entry.path(), ec), depth + 1});
            if (ec) {
                return fail(platform::os_error_text(ec));
            }
        } else if (details->kind == platform::FileKind::file) {
            const std::string name = utf8_file_name(entry.path());
            if (auto judged = visit(WalkedFile{entry.path(), name, details->size, depth}); !judged) {
                return judged;
            }
        }
    }
    return {};
}

} // namespace

} // namespace slv
