// The matching rule of the CLEO and ASI allowlists: the file's name, lower-cased, equals an
// entry's, and its size is within a few bytes of the entry's.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace slv {

struct AllowedFile {
    std::string_view name;
    std::uint64_t size;
};

// Sizes may differ by this much either way: a difference of 4 passes, 5 does not.
inline constexpr std::uint64_t allowlist_size_tolerance = 4;

// `name` as found (empty when not valid UTF-8, which then matches nothing).
[[nodiscard]] bool is_allowed(
    std::span<const AllowedFile> allowlist, std::string_view name, std::uint64_t size);

} // namespace slv
