// The walk that the game folder rules share: entries in listing order, each subfolder walked as
// soon as it is met, links to folders and files followed, links that lead nowhere passed over.
// Each real folder is entered at most once per walk, so a link back into the tree ends neither
// in a loop nor in a deep recursion, and every real file is still judged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace slv {

struct WalkedFile {
    const std::filesystem::path& path;
    std::string_view name; // the name as found; empty when it is not valid UTF-8
    std::uint64_t size; // links followed
    int depth; // 0 for the walked folder's own entries
};

enum class Descent { all_depths, own_entries_only };

using FileVisitor = std::function<Result<void>(const WalkedFile&)>;

// Calls `visit` for every regular file (links followed); its first message ends the walk. A
// failure to list a folder, read an entry or ask for its details ends it with the file system's
// error text. Reads only; any thread.
[[nodiscard]] Result<void> walk_files(
    const std::filesystem::path& folder, Descent descent, const FileVisitor& visit);

// The file's own name as UTF-8, or "" when the name is not valid UTF-8.
[[nodiscard]] std::string utf8_file_name(const std::filesystem::path& path);

} // namespace slv
