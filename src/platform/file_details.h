// What the game folder rules need to know about a path with links followed: its kind, its size
// and which real file or folder it is (so a walk can recognise a folder it has already seen).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace slv::platform {

enum class FileKind { folder, file, other };

struct FileDetails {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0; // as the file system reports it, folders included
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    [[nodiscard]] bool same_object(const FileDetails& other) const
    {
        return device == other.device && inode == other.inode;
    }
};

// Details of `path`, links followed. A missing path or a link that leads nowhere is a failure
// with the system's error text.
[[nodiscard]] Result<FileDetails> file_details(const std::filesystem::path& path);

} // namespace slv::platform
