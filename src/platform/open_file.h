// A file held open for reading at chosen offsets or for writing in sequence, through the system's
// own calls. Its handle is never passed on to a program the launcher starts (close-on-exec on
// Linux, not inheritable on Windows), which the C++ library's file streams cannot promise, and
// its failures carry the system's error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"

namespace slv::platform {

// Move-only; one thread at a time.
class OpenFile {
public:
    enum class Mode {
        read,
        write_truncate, // created, or emptied when it exists
        write_append, // created when missing; writing continues at its end
    };

    [[nodiscard]] static Result<OpenFile> open(const std::filesystem::path& path, Mode mode);

    OpenFile() = default;
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile(); // closes, ignoring failures

    [[nodiscard]] bool is_open() const;
    [[nodiscard]] Result<std::uint64_t> size() const;
    // Reads up to out.size() bytes at `offset`: how many it placed, fewer only at the file's end
    // (0 there). Leaves the write position alone.
    [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) const;
    // Writes all of `bytes` at the write position.
    [[nodiscard]] Result<void> write(std::span<const char> bytes);
    // Moves the write position.
    [[nodiscard]] Result<void> seek(std::uint64_t position);
    // Closes now, reporting a failure the system delivers only then.
    [[nodiscard]] Result<void> close();

private:
    // The descriptor on Linux, the HANDLE on Windows; both systems' invalid value is -1.
    static constexpr std::intptr_t no_handle = -1;

    explicit OpenFile(std::intptr_t handle);

    std::intptr_t m_handle = no_handle;
};

} // namespace slv::platform
