/*
 * Tests a link on its decoded characters, not its bytes: first the prefix, then the two characters
 * after it.
 */
#include "shell/link_rule.h"

#include <array>

#include "core/system_text.h"
#include "core/text.h"

namespace slv {

bool is_openable_link(std::string_view url)
{
    static constexpr std::array<std::u32string_view, 4> prefixes
        = {U"mailto:", U"tel:", U"http://", U"https://"};
    const auto text = decode_utf8(url);
    if (!text) {
        return false;
    }
    for (const auto prefix : prefixes) {
        if (!std::u32string_view(*text).starts_with(prefix)) {
            continue;
        }
        const std::size_t at = prefix.size();
        // The size test guards both indexes: "tel:5" has 5 characters where 6 are needed.
        return text->size() >= at + 2 && system_is_word_character((*text)[at]) && (*text)[at + 1] != U'\n';
    }
    return false;
}

} // namespace slv
