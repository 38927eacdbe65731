// The parts of SHA-256 that do not depend on the system: files, and the digest as text.
#include "platform/sha256.h"

#include <vector>

#include "platform/open_file.h"

namespace slv::platform {

Sha256Digest sha256(std::string_view bytes)
{
    Sha256 hash;
    hash.update(std::span<const char>(bytes.data(), bytes.size()));
    return hash.finish();
}

Result<Sha256Digest> sha256_of_file(const std::filesystem::path& path)
{
    auto file = OpenFile::open(path, OpenFile::Mode::read);
    if (!file) {
        return fail(file.error());
    }
    Sha256 hash;
    // The file goes through this one 256 KiB heap buffer piece by piece, so memory use does not
    // grow with the file's size.
    std::vector<char> buffer(std::size_t{256} * 1024);
    for (std::uint64_t offset = 0;;) {
        auto n = file->read_at(offset, buffer);
        if (!n) {
            return fail(n.error());
        }
        // A read of zero bytes marks the end. An empty file gets here on the first pass and yields
        // the digest of no bytes.
        if (*n == 0) {
            return hash.finish();
        }
        // A read may fill only part of the buffer; hashing past the first *n bytes would mix in
        // leftovers of the piece before.
        hash.update(std::span<const char>(buffer).first(*n));
        offset += *n;
    }
}

std::string to_hex(const Sha256Digest& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t b : digest) {
        // The high half goes first, so 0xA7 becomes "a7".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

Result<Sha256Digest> sha256_from_hex(std::string_view hex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    Sha256Digest digest{};
    // Checked before the loop, which reads up to index 63 of `hex` without a bounds check of its
    // own.
    if (hex.size() != digest.size() * 2) {
        return fail("A SHA-256 digest is 64 hexadecimal digits.");
    }
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return fail("A SHA-256 digest is 64 hexadecimal digits.");
        }
        // "a7" gives 10 << 4 | 7, which is 167.
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

} // namespace slv::platform
