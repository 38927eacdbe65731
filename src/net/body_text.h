// Turns the bytes of a reply body into text the way a browser would: a byte-order mark decides
// the encoding and is dropped; otherwise the charset of the Content-Type is used, and UTF-8 when
// there is none or it is unknown. Malformed or unmappable sequences become U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace slv {

// The charset parameter of a Content-Type value, lower-cased and unquoted ("text/plain;
// charset=Windows-1252" gives "windows-1252"); none when absent or empty.
[[nodiscard]] std::optional<std::string> content_type_charset(std::string_view content_type);

// Always valid UTF-8; never fails.
[[nodiscard]] std::string decode_body_text(std::string_view body, std::string_view content_type);

} // namespace slv
