/*
 * Builds an archive in memory, finds a record in it and overwrites fields at chosen offsets.
 * Positions from the two search functions feed the patch functions, which edit the string in place
 * and keep its length. Failed searches and writer errors throw, so no caller goes on with a bad
 * offset.
 */
#include "tests/install/zip_test_archives.h"

#include <random>
#include <stdexcept>

namespace slv::test {

void must(const Result<void>& result)
{
    if (!result) {
        throw std::runtime_error("archive writer failed: " + result.error());
    }
}

std::string make_archive(const std::function<void(ZipWriter&)>& add, const ZipFinishOptions& finish)
{
    ZipWriter writer;
    add(writer);
    must(writer.finish(finish));
    return writer.bytes();
}

std::size_t find_signature(std::string_view archive, std::uint32_t signature, std::size_t from)
{
    // ZIP stores numbers low byte first, so 0x04034b50 becomes the bytes 50 4B 03 04,
    // "PK\x03\x04".
    std::string needle;
    for (int shift = 0; shift < 32; shift += 8) {
        needle.push_back(static_cast<char>((signature >> shift) & 0xFF));
    }
    const std::size_t at = archive.find(needle, from);
    if (at == std::string_view::npos) {
        throw std::runtime_error("signature not found in the test archive");
    }
    return at;
}

std::size_t end_record_position(std::string_view archive)
{
    const std::size_t at = archive.rfind(std::string_view("PK\x05\x06", 4));
    if (at == std::string_view::npos) {
        throw std::runtime_error("no end record in the test archive");
    }
    return at;
}

void patch16(std::string& bytes, std::size_t position, std::uint16_t value)
{
    // `at` throws past the end instead of growing the archive.
    bytes.at(position) = static_cast<char>(value & 0xFF);
    bytes.at(position + 1) = static_cast<char>(value >> 8);
}

void patch32(std::string& bytes, std::size_t position, std::uint32_t value)
{
    // Low half first, matching the byte order of `patch16`: 0x11223344 is written as 44 33 22 11.
    patch16(bytes, position, static_cast<std::uint16_t>(value & 0xFFFF));
    patch16(bytes, position + 2, static_cast<std::uint16_t>(value >> 16));
}

void patch64(std::string& bytes, std::size_t position, std::uint64_t value)
{
    patch32(bytes, position, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
    patch32(bytes, position + 4, static_cast<std::uint32_t>(value >> 32));
}

std::string random_bytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(random() & 0xFF);
    }
    return out;
}

std::string text_bytes(std::size_t size, std::uint32_t seed)
{
    static constexpr std::string_view words[]
        = {"vehicle ", "handling ", "weapon ", "ped ", "cj ", "grove ", "street ", "\n", "1.000 ", "0.25 "};
    std::mt19937 random(seed);
    std::string out;
    // The longest word has 9 characters, so the loop overshoots by at most 8 and stays within this
    // reserve.
    out.reserve(size + 16);
    while (out.size() < size) {
        // The standard fixes the output of mt19937 but not that of its distributions, so a plain
        // remainder keeps the text the same everywhere.
        out += words[random() % std::size(words)];
    }
    out.resize(size);
    return out;
}

ZipEntryOptions with_method(ZipMethod method)
{
    ZipEntryOptions options;
    options.method = method;
    return options;
}

} // namespace slv::test
