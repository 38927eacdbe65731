/*
 * Decodes a reply body to UTF-8 by trying sources of the encoding in a fixed order: byte-order
 * mark, then the Content-Type's charset, then UTF-8. Labels are lower-cased before they are
 * compared or mapped to a converter name, so the tables hold lower case alone.
 */
#include "net/body_text.h"

#include <array>

#include "core/system_text.h"
#include "core/text.h"

namespace slv {

namespace {

bool starts_with_bytes(std::string_view text, std::string_view prefix)
{
    // substr stops at the end of the text, so a body shorter than the prefix compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool is_utf8_label(std::string_view label)
{
    return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8";
}

// Browsers read the Latin-1 and ASCII labels as windows-1252, and servers that send them mean it
// that way; the system's converters of the same names would not map 0x80-0x9F to the printable
// windows-1252 characters.
std::string converter_name(std::string_view label)
{
    static constexpr std::array<std::string_view, 13> windows_1252_labels = {
        "ascii", "us-ascii", "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "cp1252",
        "x-cp1252", "windows-1252", "cp819", "ibm819", "iso-ir-100"};
    for (const auto name : windows_1252_labels) {
        if (label == name) {
            return "windows-1252";
        }
    }
    // A body with a byte-order mark has been handled earlier, so these labels need a default
    // order: little-endian.
    if (label == "utf-16" || label == "unicode") {
        return "UTF-16LE";
    }
    return std::string(label);
}

} // namespace

std::optional<std::string> content_type_charset(std::string_view content_type)
{
    // The views below point into this string, so it has to outlive the loop.
    const std::string lower = to_lower_ascii(content_type);
    std::string_view rest = lower;
    // Parameters follow the media type, each after a ';'.
    for (auto semicolon = rest.find(';'); semicolon != std::string_view::npos; semicolon = rest.find(';')) {
        // In "text/html; charset=x" the first cut leaves " charset=x"; the media type itself is
        // never examined.
        rest.remove_prefix(semicolon + 1);
        std::string_view parameter = rest.substr(0, rest.find(';'));
        const auto equals = parameter.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        if (trim_unicode(parameter.substr(0, equals)) != "charset") {
            continue;
        }
        std::string_view value = trim_unicode(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = trim_unicode(value.substr(1, value.size() - 2));
        }
        // The first charset parameter settles the matter, even when it is empty.
        if (value.empty()) {
            return std::nullopt;
        }
        return std::string(value);
    }
    return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::string_view content_type)
{
    if (starts_with_bytes(body, "\xEF\xBB\xBF")) {
        return decode_utf8_lossy(body.substr(3));
    }
    if (starts_with_bytes(body, "\xFF\xFE")) {
        // A mark rules out the other sources: if this conversion fails the result is empty, not a
        // second try with the header's charset.
        return system_decode_charset(body.substr(2), "UTF-16LE").value_or(std::string());
    }
    if (starts_with_bytes(body, "\xFE\xFF")) {
        return system_decode_charset(body.substr(2), "UTF-16BE").value_or(std::string());
    }
    const auto charset = content_type_charset(content_type);
    // A charset the system cannot convert falls through to the UTF-8 reading below.
    if (charset && !is_utf8_label(*charset)) {
        if (auto text = system_decode_charset(body, converter_name(*charset))) {
            return std::move(*text);
        }
    }
    return decode_utf8_lossy(body);
}

} // namespace slv
