// An exclusive lock on a file that every process of the system respects, released when the
// holder closes it or ends, however it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace slv::platform {

class FileLock {
public:
    // Takes the lock on `path` (created when missing) without waiting: none while another holder
    // has it (another process, or another FileLock of this one); the reason when the file cannot
    // be opened.
    [[nodiscard]] static Result<std::optional<FileLock>> try_take(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(std::intptr_t handle)
        : m_handle(handle)
    {
    }

    std::intptr_t m_handle;
};

} // namespace slv::platform
