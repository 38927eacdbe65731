#include "core/system_text.h"

#include <array>
#include <climits>

#include <windows.h>

#include "core/text.h"

namespace slv {

namespace {

struct CodePageName {
    std::string_view name;
    UINT code_page;
};

// The charsets a server may name, by the Windows code page that decodes them.
constexpr std::array<CodePageName, 41> code_pages = {{
    {"windows-1250", 1250},
    {"windows-1251", 1251},
    {"windows-1252", 1252},
    {"windows-1253", 1253},
    {"windows-1254", 1254},
    {"windows-1255", 1255},
    {"windows-1256", 1256},
    {"windows-1257", 1257},
    {"windows-1258", 1258},
    {"iso-8859-2", 28592},
    {"iso-8859-3", 28593},
    {"iso-8859-4", 28594},
    {"iso-8859-5", 28595},
    {"iso-8859-6", 28596},
    {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},
    {"iso-8859-9", 28599},
    {"iso-8859-13", 28603},
    {"iso-8859-15", 28605},
    {"koi8-r", 20866},
    {"koi8-u", 21866},
    {"ibm866", 866},
    {"cp866", 866},
    {"shift_jis", 932},
    {"shift-jis", 932},
    {"sjis", 932},
    {"windows-31j", 932},
    {"ms_kanji", 932},
    {"gbk", 936},
    {"gb2312", 936},
    {"x-gbk", 936},
    {"gb18030", 54936},
    {"big5", 950},
    {"euc-kr", 949},
    {"ks_c_5601-1987", 949},
    {"euc-jp", 20932},
    {"iso-2022-jp", 50220},
    {"macintosh", 10000},
    {"x-mac-roman", 10000},
    {"windows-874", 874},
    {"tis-620", 874},
}};

std::optional<UINT> code_page_of(std::string_view name)
{
    const std::string lower = to_lower_ascii(name);
    for (const auto& entry : code_pages) {
        if (entry.name == lower) {
            return entry.code_page;
        }
    }
    return std::nullopt;
}

// UTF-16 is not a code page MultiByteToWideChar takes; its units are simply put together. An odd
// byte at the end is a malformed sequence.
std::string decode_utf16(std::string_view bytes, bool big_endian)
{
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first));
    }
    std::string text = utf16_to_utf8_lossy(units);
    if (bytes.size() % 2 != 0) {
        append_utf8(text, 0xFFFD);
    }
    return text;
}

std::optional<std::u16string> to_wide(UINT code_page, std::string_view bytes, DWORD flags = 0)
{
    if (bytes.empty()) {
        return std::u16string();
    }
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int size = static_cast<int>(bytes.size());
    const int needed = MultiByteToWideChar(code_page, flags, bytes.data(), size, nullptr, 0);
    if (needed <= 0) {
        return std::nullopt;
    }
    std::u16string wide(static_cast<std::size_t>(needed), u'\0');
    if (MultiByteToWideChar(
            code_page, flags, bytes.data(), size, reinterpret_cast<wchar_t*>(wide.data()), needed)
        != needed) {
        return std::nullopt;
    }
    return wide;
}

// Windows turns a malformed sequence into the code page's default character (a katakana middle
// dot for Shift_JIS); the launcher shows U+FFFD for it, as everywhere else. A strict conversion
// of the whole text usually succeeds; otherwise each character (one byte, or a lead byte and
// its trail) is converted on its own.
std::optional<std::u16string> to_wide_replacing_malformed(UINT code_page, std::string_view bytes)
{
    if (auto strict = to_wide(code_page, bytes, MB_ERR_INVALID_CHARS)) {
        return strict;
    }
    std::u16string wide;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto lead = static_cast<BYTE>(bytes[at]);
        const std::size_t length = IsDBCSLeadByteEx(code_page, lead) && at + 1 < bytes.size() ? 2 : 1;
        if (auto one = to_wide(code_page, bytes.substr(at, length), MB_ERR_INVALID_CHARS)) {
            wide += *one;
            at += length;
        } else {
            wide += u'\uFFFD';
            ++at;
        }
    }
    return wide;
}

} // namespace

std::optional<std::string> system_to_lower(std::string_view utf8)
{
    // LCMapStringEx maps one unit to one; the one unconditional full mapping that differs
    // (U+0130 to "i" and a combining dot above) is applied first.
    std::string prepared;
    prepared.reserve(utf8.size());
    for (std::size_t at = 0;;) {
        const auto found = utf8.find("\xC4\xB0", at);
        prepared.append(utf8.substr(at, found - at));
        if (found == std::string_view::npos) {
            break;
        }
        prepared.append("i\xCC\x87");
        at = found + 2;
    }
    auto wide = to_wide(CP_UTF8, prepared);
    if (!wide) {
        return std::nullopt;
    }
    if (wide->empty()) {
        return std::string();
    }
    const auto* source = reinterpret_cast<const wchar_t*>(wide->data());
    const int size = static_cast<int>(wide->size());
    const int needed = LCMapStringEx(
        LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, source, size, nullptr, 0, nullptr, nullptr, 0);
    if (needed <= 0) {
        return std::nullopt;
    }
    std::u16string lower(static_cast<std::size_t>(needed), u'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, source, size,
            reinterpret_cast<wchar_t*>(lower.data()), needed, nullptr, nullptr, 0)
        != needed) {
        return std::nullopt;
    }
    return utf16_to_utf8_lossy(lower);
}

std::optional<std::string> system_decode_charset(std::string_view bytes, std::string_view name)
{
    const std::string lower = to_lower_ascii(name);
    if (lower == "utf-16le") {
        return decode_utf16(bytes, false);
    }
    if (lower == "utf-16be") {
        return decode_utf16(bytes, true);
    }
    const auto code_page = code_page_of(lower);
    if (!code_page) {
        return std::nullopt;
    }
    CPINFO info{};
    if (!GetCPInfo(*code_page, &info)) {
        return std::nullopt; // not installed on this system
    }
    // Stateful and four-byte encodings cannot be cut into characters by lead bytes.
    const bool by_character = info.MaxCharSize <= 2;
    auto wide = by_character ? to_wide_replacing_malformed(*code_page, bytes) : to_wide(*code_page, bytes);
    if (!wide) {
        return std::nullopt;
    }
    return utf16_to_utf8_lossy(*wide);
}

bool system_is_word_character(char32_t c)
{
    if (c == U'_' || c == U'\u203F' || c == U'\u2040' || c == U'\u2054' || c == U'\uFE33' || c == U'\uFE34'
        || (c >= U'\uFE4D' && c <= U'\uFE4F') || c == U'\uFF3F' || c == U'\u200C' || c == U'\u200D') {
        return true;
    }
    // GetStringTypeW classifies UTF-16 units one by one, so characters beyond the first plane
    // cannot be asked about; links start with a letter of the first plane in practice.
    if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return false;
    }
    const auto unit = static_cast<wchar_t>(c);
    WORD type1 = 0;
    WORD type3 = 0;
    if (GetStringTypeW(CT_CTYPE1, &unit, 1, &type1) == 0 || GetStringTypeW(CT_CTYPE3, &unit, 1, &type3) == 0) {
        return false;
    }
    return (type1 & (C1_ALPHA | C1_DIGIT)) != 0 || (type3 & (C3_NONSPACING | C3_DIACRITIC | C3_VOWELMARK)) != 0;
}

} // namespace slv
