// Which links the page may have opened in the player's browser or mail program.
#pragma once

#include <string_view>

namespace slv {

// True for a link that starts with "mailto:" or "tel:" or "http://" or "https://", then a word
// character (a letter, a digit, a combining mark, a connector such as "_"), then at least one
// more character that is not a line feed. Everything else is refused.
[[nodiscard]] bool is_openable_link(std::string_view url);

} // namespace slv
