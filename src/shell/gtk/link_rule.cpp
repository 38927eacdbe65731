/*
 * Accepts a link only if it decodes as UTF-8, begins with a listed prefix in lower case, and
 * continues with a word character and one more character.
 */
#include "shell/gtk/link_rule.h"

#include <unicode/uchar.h>

#include <array>

#include "core/text.h"

namespace slv {

namespace {

bool is_word_character(char32_t c)
{
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) {
        return true;
    }
    // Underscore passes here as connector punctuation; a hyphen or slash does not.
    const auto category = static_cast<UCharCategory>(u_charType(cp));
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_CONNECTOR_PUNCTUATION
        || category == U_NON_SPACING_MARK || category == U_COMBINING_SPACING_MARK
        || category == U_ENCLOSING_MARK;
}

} // namespace

bool is_openable_link(std::string_view url)
{
    static constexpr std::array<std::u32string_view, 4> prefixes
        = {U"mailto:", U"tel:", U"http://", U"https://"};
    // Decoded first so that the positions below count code points, not bytes.
    const auto text = decode_utf8(url);
    if (!text) {
        return false;
    }
    for (const auto prefix : prefixes) {
        if (!std::u32string_view(*text).starts_with(prefix)) {
            continue;
        }
        const std::size_t at = prefix.size();
        // The size test comes first because it guards both indexes: "tel:1" has 5 characters,
        // needs 6, and is refused; "tel:12" passes.
        return text->size() >= at + 2 && is_word_character((*text)[at]) && (*text)[at + 1] != U'\n';
    }
    return false;
}

} // namespace slv
