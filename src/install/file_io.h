// Binary output files for the installer (extracted entries, the downloaded package, archives the
// writer makes), through the C++ library so that paths work on every system, with the system's
// error text on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "core/result.h"

namespace slv {

// The system's description of an errno value, which is how the C++ file streams report what went
// wrong; 0 (nothing recorded) gives the text of a general I/O error.
[[nodiscard]] std::string errno_text(int code);

// A file written straight through, without a buffer of its own: callers write in pieces of their
// choosing and each piece goes to the system as it is. One thread.
class OutputFile {
public:
    // Creates the file, or truncates it when it exists.
    [[nodiscard]] Result<void> open(const std::filesystem::path& path);
    [[nodiscard]] Result<void> write(std::span<const char> bytes);
    // Moves the write position, for filling in a header after the data it describes.
    [[nodiscard]] Result<void> seek(std::uint64_t position);
    [[nodiscard]] Result<void> close();

private:
    std::filebuf m_file;
};

} // namespace slv
