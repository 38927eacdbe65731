// Helpers for tests that build ZIP archives with the project's writer and then damage them byte
// by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "install/zip_writer.h"

namespace slv::test {

// Ends the test with the writer's text when it fails.
void must(const Result<void>& result);

// An archive made in memory by `add`, finished with `finish`.
[[nodiscard]] std::string make_archive(
    const std::function<void(ZipWriter&)>& add, const ZipFinishOptions& finish = {});

// Position of the last end record (archives here carry no comment unless a test adds one).
[[nodiscard]] std::size_t end_record_position(std::string_view archive);
// Position of the first occurrence of a 32-bit signature at or after `from`.
[[nodiscard]] std::size_t find_signature(
    std::string_view archive, std::uint32_t signature, std::size_t from = 0);

void patch16(std::string& bytes, std::size_t position, std::uint16_t value);
void patch32(std::string& bytes, std::size_t position, std::uint32_t value);
void patch64(std::string& bytes, std::size_t position, std::uint64_t value);

// Reproducible bytes: random ones do not compress, text-like ones do.
[[nodiscard]] std::string random_bytes(std::size_t size, std::uint32_t seed);
[[nodiscard]] std::string text_bytes(std::size_t size, std::uint32_t seed);

[[nodiscard]] ZipEntryOptions with_method(ZipMethod method);

} // namespace slv::test
