// Arranging game folders for the folder rules' tests: files of any size as sparse files (a
// 945043456-byte "gta.img" costs nothing on disk), folders and links, relative to a root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "tests/support/links.h"
#include "tests/support/system_abilities.h"

namespace slv::test {

inline void sized_file(const std::filesystem::path& path, std::uintmax_t size)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
}

inline void folder(const std::filesystem::path& path)
{
    std::filesystem::create_directories(path);
}

// A link at `path` to `target`, which may not exist, made as the system makes one (a junction for
// a folder on Windows). A row that needs it has already been left out where it cannot be made.
inline void link(const std::filesystem::path& target, const std::filesystem::path& path)
{
    std::filesystem::create_directories(path.parent_path());
    if (auto made = make_link(target, path); !made) {
        throw std::runtime_error("cannot link " + path.string() + ": " + made.error());
    }
}

using Arrange = std::function<void(const std::filesystem::path& root)>;

// One row of a walk's table: how the folder looks, the message expected ("" for success), and
// what the folder needs of the system (links, names that only Linux can hold).
struct FolderCase {
    const char* what;
    Arrange arrange;
    std::string message;
    Needs needs = Needs::nothing;
};

} // namespace slv::test
