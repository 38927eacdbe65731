// Text helpers shared by every subsystem. All texts are UTF-8 in std::string; these functions
// never throw and never produce invalid UTF-8 from valid input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace slv {

// True for the code points of Unicode's White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c);

// Removes White_Space code points at both ends. Invalid UTF-8 at an end is kept as it is.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Strict decoding: std::nullopt when the bytes are not well-formed UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF included).
[[nodiscard]] std::optional<std::u32string> decode_utf8(std::string_view bytes);

// Lossy decoding: each maximal ill-formed subsequence becomes U+FFFD (the WHATWG/Unicode
// "substitution of maximal subparts" rule, which browsers use too).
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// Drops a leading UTF-8 byte-order mark.
[[nodiscard]] std::string_view strip_utf8_bom(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);

// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string utf16_to_utf8_lossy(std::u16string_view units);

// Full Unicode lower-casing (root locale), for process names and similar comparisons.
[[nodiscard]] std::string to_lower_unicode(std::string_view text);

// ASCII-only case folding, for places that compare bytes.
[[nodiscard]] std::string to_lower_ascii(std::string_view text);
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace slv
