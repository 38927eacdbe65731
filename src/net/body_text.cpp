#include "net/body_text.h"

#include <array>
#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "core/text.h"

namespace slv {

namespace {

bool starts_with_bytes(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool is_utf8_label(std::string_view label)
{
    return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8";
}

// Browsers read the Latin-1 and ASCII labels as windows-1252, and servers that send them mean it
// that way; ICU's converters of the same names would not map 0x80-0x9F to the printable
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
    if (label == "utf-16" || label == "unicode") {
        return "UTF-16LE";
    }
    return std::string(label);
}

// Every malformed, illegal or unmappable input sequence becomes one U+FFFD (ICU's own
// substitution would use U+001A for some single-byte code pages).
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                                      UConverterCallbackReason reason, UErrorCode* error)
{
    if (reason == UCNV_UNASSIGNED || reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR) {
        static const UChar replacement = 0xFFFD;
        *error = U_ZERO_ERROR;
        ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
    }
}

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Appends UTF-16 code units as UTF-8, carrying a high surrogate that ends one piece into the next.
class Utf16ToUtf8 {
public:
    explicit Utf16ToUtf8(std::string& out) : m_out(out) {}

    void append(const UChar* units, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            const char32_t unit = units[i];
            if (m_high != 0) {
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    append_utf8(m_out, 0x10000 + ((m_high - 0xD800) << 10) + (unit - 0xDC00));
                    m_high = 0;
                    continue;
                }
                append_utf8(m_out, 0xFFFD);
                m_high = 0;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                m_high = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(m_out, 0xFFFD);
            } else {
                append_utf8(m_out, unit);
            }
        }
    }

    void finish()
    {
        if (m_high != 0) {
            append_utf8(m_out, 0xFFFD);
            m_high = 0;
        }
    }

private:
    std::string& m_out;
    char32_t m_high = 0;
};

// Decodes with an ICU converter; none when ICU does not know the name.
std::optional<std::string> decode_with_icu(std::string_view body, const std::string& name)
{
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(name.c_str(), &error));
    if (U_FAILURE(error) || !converter) {
        return std::nullopt;
    }
    ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &error);
    if (U_FAILURE(error)) {
        return std::nullopt;
    }

    std::string out;
    out.reserve(body.size());
    Utf16ToUtf8 writer(out);
    std::array<UChar, 4096> units{};
    const char* source = body.data();
    const char* const source_end = body.data() + body.size();
    for (;;) {
        UChar* target = units.data();
        error = U_ZERO_ERROR;
        ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, source_end, nullptr, true,
                       &error);
        writer.append(units.data(), static_cast<std::size_t>(target - units.data()));
        if (error != U_BUFFER_OVERFLOW_ERROR) {
            break;
        }
    }
    writer.finish();
    return out;
}

} // namespace

std::optional<std::string> content_type_charset(std::string_view content_type)
{
    const std::string lower = to_lower_ascii(content_type);
    std::string_view rest = lower;
    // Parameters follow the media type, each after a ';'.
    for (auto semicolon = rest.find(';'); semicolon != std::string_view::npos; semicolon = rest.find(';')) {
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
        return decode_with_icu(body.substr(2), "UTF-16LE").value_or(std::string());
    }
    if (starts_with_bytes(body, "\xFE\xFF")) {
        return decode_with_icu(body.substr(2), "UTF-16BE").value_or(std::string());
    }
    const auto charset = content_type_charset(content_type);
    if (charset && !is_utf8_label(*charset)) {
        if (auto text = decode_with_icu(body, converter_name(*charset))) {
            return std::move(*text);
        }
    }
    return decode_utf8_lossy(body);
}

} // namespace slv
