// The Unicode services core takes from the system rather than carrying its own tables: full
// lower-casing and decoding of legacy charsets. ICU provides them on Linux, the Windows API
// (LCMapStringEx, MultiByteToWideChar) on Windows; CMake picks the implementation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace slv {

// Lower-cases well-formed UTF-8 (root locale, full mapping); none when the system fails.
[[nodiscard]] std::optional<std::string> system_to_lower(std::string_view utf8);

// Decodes `bytes` written in the charset `name` ("windows-1252", "koi8-r", "shift_jis",
// "UTF-16LE", ...) into UTF-8; every malformed or unmappable sequence becomes U+FFFD. None when
// the system does not know the charset.
[[nodiscard]] std::optional<std::string> system_decode_charset(std::string_view bytes, std::string_view name);

// A word character as regular expressions mean it in Unicode: a letter, a decimal digit, a
// combining mark or a connector punctuation such as "_".
[[nodiscard]] bool system_is_word_character(char32_t c);

} // namespace slv
