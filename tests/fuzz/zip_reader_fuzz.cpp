// Fuzz target for the ZIP reader: any bytes must open or fail cleanly, every entry must stream
// without reading outside the input, and no entry may yield more than its declared size or map
// to a path that leaves the game folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "install/game_package.h"
#include "install/zip_reader.h"

namespace {

// Large declared sizes are legal; stop early so one input cannot take minutes.
constexpr std::uint64_t read_limit = 8u << 20;

void check_relative_path(const slv::fs::path& path)
{
    if (path.has_root_path()) {
        __builtin_trap();
    }
    for (const auto& part : path) {
        if (part == ".." || part == "." || part.empty()) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto archive = slv::ZipArchive::open(slv::memory_source(bytes));
    if (!archive) {
        return 0;
    }
    char buffer[8192];
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
        const slv::ZipEntry& entry = archive->entry(i);
        check_relative_path(slv::entry_relative_path(entry.name));
        auto stream = archive->open_entry(i);
        if (!stream) {
            continue;
        }
        std::uint64_t total = 0;
        for (;;) {
            auto n = stream->read(buffer);
            if (!n || *n == 0) {
                break;
            }
            total += *n;
            if (total > entry.uncompressed_size) {
                __builtin_trap();
            }
            if (total > read_limit) {
                break;
            }
        }
    }
    return 0;
}
