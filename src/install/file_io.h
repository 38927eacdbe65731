// Binary output files for the installer (extracted entries, the downloaded package, archives the
// writer makes), and the digest of a download's first part when it is resumed, with the system's
// error text on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/open_file.h"
#include "platform/sha256.h"

namespace slv {

// The system's description of an errno value; 0 (nothing recorded) gives the text of a general
// I/O error.
[[nodiscard]] std::string errno_text(int code);

// A file written in pieces of the caller's choosing. The pieces are gathered and handed to the
// system in writes of write_gather_size bytes: one system call per small piece costs more than
// the copying itself. Whatever was written reaches the file when it is closed or destroyed, also
// after a failure elsewhere. One thread.
class OutputFile {
public:
    static constexpr std::size_t write_gather_size = std::size_t{256} * 1024;

    OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    enum class Mode { truncate, append };

    // Creates the file, or truncates it when it exists; with Mode::append an existing file keeps
    // its bytes and writing continues at its end (a download resumed).
    [[nodiscard]] Result<void> open(const std::filesystem::path& path, Mode mode = Mode::truncate);
    [[nodiscard]] Result<void> write(std::span<const char> bytes);
    // Moves the write position, for filling in a header after the data it describes.
    [[nodiscard]] Result<void> seek(std::uint64_t position);
    [[nodiscard]] Result<void> close();

private:
    [[nodiscard]] Result<void> flush();

    platform::OpenFile m_file;
    std::vector<char> m_pending;
    std::size_t m_pending_size = 0;
};

// Feeds the first `length` bytes of the file to `hash`: what an earlier attempt of a download
// wrote, before the rest arrives. A file shorter than that fails.
[[nodiscard]] Result<void> hash_file_prefix(
    const std::filesystem::path& path, std::uint64_t length, platform::Sha256& hash);

} // namespace slv
