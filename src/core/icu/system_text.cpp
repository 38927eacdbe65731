/*
 * Lower-cases UTF-8, decodes named charsets and classifies word characters through ICU. Decoding
 * goes by way of UTF-16: a converter opened for the call fills a fixed buffer piece by piece, a
 * callback supplies U+FFFD for bad input, and the collected units become UTF-8 at the end. Nothing
 * is kept between calls.
 */
#include "core/system_text.h"

#include <array>
#include <memory>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/errorcode.h>
#include <unicode/stringpiece.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "core/text.h"

namespace slv {

namespace {

// Every malformed, illegal or unmappable input sequence becomes one U+FFFD (ICU's own
// substitution would use U+001A for some single-byte code pages).
void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
    UConverterCallbackReason reason, UErrorCode* error)
{
    // Other reasons, such as reset and close, are notifications without bad input, so nothing may
    // be written for them.
    if (reason == UCNV_UNASSIGNED || reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR) {
        // The error must be cleared before the write: ICU writes nothing while it is set, and
        // conversion would stop here.
        static const UChar replacement = 0xFFFD;
        *error = U_ZERO_ERROR;
        ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
    }
}

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

} // namespace

std::optional<std::string> system_to_lower(std::string_view utf8)
{
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(utf8.size()));
    icu::ErrorCode status;
    icu::CaseMap::utf8ToLower(
        "", 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink, nullptr, status);
    if (status.isFailure()) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> system_decode_charset(std::string_view bytes, std::string_view name)
{
    UErrorCode error = U_ZERO_ERROR;
    // ucnv_open needs a terminated string, which a string_view does not promise.
    const std::string converter_name(name);
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(converter_name.c_str(), &error));
    if (U_FAILURE(error) || !converter) {
        return std::nullopt;
    }
    ucnv_setToUCallBack(converter.get(), substitute_replacement_character, nullptr, nullptr, nullptr, &error);
    if (U_FAILURE(error)) {
        return std::nullopt;
    }

    std::u16string text;
    text.reserve(bytes.size());
    std::array<UChar, 4096> units{};
    const char* source = bytes.data();
    const char* const source_end = bytes.data() + bytes.size();
    // `source` keeps its place between passes while `target` starts over. 10000 ASCII bytes take
    // three passes of 4096, 4096 and 1808 units.
    for (;;) {
        UChar* target = units.data();
        error = U_ZERO_ERROR;
        ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, source_end, nullptr,
            true, &error);
        // Appended before the error is looked at, because an overflowing pass has still filled the
        // buffer with good units.
        text.append(units.data(), static_cast<std::size_t>(target - units.data()));
        if (error != U_BUFFER_OVERFLOW_ERROR) {
            break;
        }
    }
    return utf16_to_utf8_lossy(text);
}

bool system_is_word_character(char32_t c)
{
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) {
        return true;
    }
    const auto category = static_cast<UCharCategory>(u_charType(cp));
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_CONNECTOR_PUNCTUATION
        || category == U_NON_SPACING_MARK || category == U_COMBINING_SPACING_MARK
        || category == U_ENCLOSING_MARK;
}

} // namespace slv
