// Writing below one folder without ever following a link that is already there: each folder on
// the way is opened from its parent's descriptor, and neither folders nor the file itself are
// followed when they are links. An archive unpacked into a folder that holds links (left by the
// player, another program or an earlier package) then cannot write anywhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/result.h"

namespace slv::platform {

namespace fs = std::filesystem;

// A file being written, created or truncated by FolderBeneath::create_file. Pieces are gathered
// and handed to the system in larger writes. One thread.
class FileBeneath {
public:
    static constexpr std::size_t write_gather_size = std::size_t{256} * 1024;

    FileBeneath(FileBeneath&& other) noexcept;
    FileBeneath& operator=(FileBeneath&& other) noexcept;
    FileBeneath(const FileBeneath&) = delete;
    FileBeneath& operator=(const FileBeneath&) = delete;
    ~FileBeneath(); // writes what is gathered and closes, ignoring failures

    [[nodiscard]] Result<void> write(std::span<const char> bytes);
    [[nodiscard]] Result<void> close();

private:
    friend class FolderBeneath;
    explicit FileBeneath(std::intptr_t handle);
    [[nodiscard]] Result<void> flush();

    std::intptr_t m_handle;
    std::vector<char> m_pending;
};

// The folder everything is written below. The folder itself is reached by its path as usual;
// only what lies below it is never followed through a link. One thread.
class FolderBeneath {
public:
    // Creates `root` (and its parents) when missing and opens it.
    [[nodiscard]] static Result<FolderBeneath> open(const fs::path& root);

    FolderBeneath(FolderBeneath&& other) noexcept;
    FolderBeneath& operator=(FolderBeneath&& other) noexcept;
    FolderBeneath(const FolderBeneath&) = delete;
    FolderBeneath& operator=(const FolderBeneath&) = delete;
    ~FolderBeneath();

    // Creates the folders of `relative` (plain names only) that are missing. A link on the way
    // is a failure.
    [[nodiscard]] Result<void> create_folders(const fs::path& relative);
    // Creates the file `relative`, or truncates it; its folders must exist. A link on the way or
    // in the file's place is a failure.
    [[nodiscard]] Result<FileBeneath> create_file(const fs::path& relative);

private:
    explicit FolderBeneath(std::intptr_t handle)
        : m_handle(handle)
    {
    }

    std::intptr_t m_handle;
};

} // namespace slv::platform
