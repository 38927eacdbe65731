/*
 * Checks, repairs, trims, converts and lower-cases text, with one strict UTF-8 decoder underneath.
 * Validation, strict and lossy decoding and trimming step through the bytes one sequence at a time
 * with it and differ in what they do at an ill-formed one: refuse, substitute or stop. Full
 * lower-casing repairs its input first and then asks the system, with ASCII folding as the
 * fallback.
 */
#include "core/text.h"

#include <algorithm>

#include "core/system_text.h"

namespace slv {

namespace {

struct Decoded {
    // When `length` is 0 this holds the number of bytes to skip instead, or 0 for a byte that
    // cannot start a sequence.
    char32_t code_point;
    std::size_t length; // 0 when the bytes at this position are ill-formed
};

// Decodes one well-formed UTF-8 sequence at the start of `s`, following the table of
// well-formed byte sequences; `length` is the size of the maximal ill-formed prefix when it fails.
Decoded decode_one(std::string_view s)
{
    // Reads the first byte unchecked, so `s` must not be empty; the callers' loops see to that.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // Bounds for the second byte. The lead bytes below narrow them: E0 and F0 to shut out overlong
    // forms, ED to shut out surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return {0, 0};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        // Text that ends too early: E2 82 alone gives a skip count of 2, so both bytes count as
        // one error.
        if (i >= s.size()) {
            return {static_cast<char32_t>(i), 0};
        }
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi) {
            return {static_cast<char32_t>(i), 0};
        }
        // Only the second byte has a narrowed range; later ones take any continuation byte.
        lo = 0x80;
        hi = 0xBF;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {cp, need + 1};
}

// Number of bytes to skip for an ill-formed sequence (at least one).
std::size_t ill_formed_length(const Decoded& d)
{
    return d.code_point == 0 ? 1 : static_cast<std::size_t>(d.code_point);
}

// Decodes the last code point of `s`, if it is well-formed.
std::optional<std::pair<char32_t, std::size_t>> decode_last(std::string_view s)
{
    // Walks back over continuation bytes to the lead byte, four bytes at most.
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        if (len < 4 && (static_cast<unsigned char>(tail[0]) & 0xC0u) == 0x80u) {
            continue;
        }
        const Decoded d = decode_one(tail);
        // The sequence must reach exactly to the end. For "A" followed by a stray 80, decoding
        // gives length 1 where 2 is needed, so there is no last character.
        if (d.length == len) {
            return std::pair{d.code_point, len};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text)
{
    while (!text.empty()) {
        const Decoded d = decode_one(text);
        if (d.length == 0 || !is_unicode_white_space(d.code_point)) {
            break;
        }
        text.remove_prefix(d.length);
    }
    while (!text.empty()) {
        const auto last = decode_last(text);
        if (!last || !is_unicode_white_space(last->first)) {
            break;
        }
        text.remove_suffix(last->second);
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        const Decoded d = decode_one(bytes);
        if (d.length == 0) {
            return false;
        }
        bytes.remove_prefix(d.length);
    }
    return true;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes)
{
    std::u32string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Decoded d = decode_one(bytes);
        if (d.length == 0) {
            return std::nullopt;
        }
        out.push_back(d.code_point);
        bytes.remove_prefix(d.length);
    }
    return out;
}

void append_utf8(std::string& out, char32_t c)
{
    // The thresholds pick the shortest form, as UTF-8 requires: U+20AC takes the three-byte branch
    // and gives E2 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Decoded d = decode_one(bytes);
        if (d.length == 0) {
            append_utf8(out, U'\uFFFD');
            // Skips at least one byte, so the loop always ends. E2 82 before "A" becomes one
            // U+FFFD, and "A" is kept.
            bytes.remove_prefix(ill_formed_length(d));
            continue;
        }
        out.append(bytes.substr(0, d.length));
        bytes.remove_prefix(d.length);
    }
    return out;
}

std::string_view strip_utf8_bom(std::string_view bytes)
{
    // substr shortens itself to the text, so fewer than three bytes simply do not match.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    }
    return bytes;
}

std::string utf16_to_utf8_lossy(std::u16string_view units)
{
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00
            && units[i + 1] <= 0xDFFF) {
            // Each surrogate carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = U+1F600.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
            // The low surrogate is already used; without this step it would also be reported as
            // unpaired.
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::string to_lower_unicode(std::string_view text)
{
    // system_to_lower expects well-formed UTF-8, so ill-formed bytes are replaced first, and the
    // fallback works on the repaired text too.
    const std::string valid = decode_utf8_lossy(text);
    if (auto lower = system_to_lower(valid)) {
        return std::move(*lower);
    }
    return to_lower_ascii(valid);
}

std::string to_lower_ascii(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        // Bytes of multi-byte sequences lie outside A to Z, so they pass through unchanged.
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // ASCII folding keeps the length, so texts of different sizes cannot match and need no copies.
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

} // namespace slv
