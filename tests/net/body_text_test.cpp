/*
 * Checks how the bytes of an HTTP body become UTF-8 text, and how the charset is picked out of a
 * Content-Type value. A byte order mark decides first, then the charset label, and UTF-8 is used
 * when the label is absent or unknown. Malformed input does not fail: it gives the replacement
 * character U+FFFD.
 */
#include "net/body_text.h"

#include <gtest/gtest.h>

#include <ostream>

namespace slv {
namespace {

struct DecodeCase {
    const char* name;
    // A std::string and not a char pointer, because the UTF-16 bodies contain zero bytes that
    // would end a C string.
    std::string body;
    std::string content_type;
    std::string text;
};

// Test names and failure output show the case's name, not its bytes.
void PrintTo(const DecodeCase& test_case, std::ostream* out)
{
    *out << test_case.name;
}

class BodyTextDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(BodyTextDecoding, GivesTheExpectedText)
{
    EXPECT_EQ(decode_body_text(GetParam().body, GetParam().content_type), GetParam().text);
}

// Some literals are split because a hex escape takes in all the hex digits that follow: "\xFF" "b"
// keeps the letter b out of the escape. Bodies with zero bytes pass their length explicitly. In
// the big-endian case the units D83D and DE00 form one surrogate pair, U+1F600, which is four
// bytes in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyTextDecoding,
    ::testing::Values(
        DecodeCase{"PlainUtf8", "1.2.3.4:7777", "text/plain", "1.2.3.4:7777"},
        DecodeCase{"NoContentTypeIsUtf8", "caf\xC3\xA9", "", "caf\xC3\xA9"},
        DecodeCase{"Utf8ByteOrderMarkDropped", "\xEF\xBB\xBF" "1.0.4", "text/plain", "1.0.4"},
        DecodeCase{"OnlyOneByteOrderMarkDropped", "\xEF\xBB\xBF\xEF\xBB\xBFx", "", "\xEF\xBB\xBFx"},
        DecodeCase{"MalformedUtf8Replaced", "a\xFF" "b\xC3", "text/plain; charset=utf-8",
                   "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        DecodeCase{"Windows1252", "caf\xE9 \x80 \x93quoted\x94", "text/plain; charset=windows-1252",
                   "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D"},
        DecodeCase{"QuotedCharsetAnyCase", "\xE9", "text/plain;Charset=\"WINDOWS-1252\"", "\xC3\xA9"},
        DecodeCase{"Latin1LabelReadAsWindows1252", "\x80", "text/plain; charset=ISO-8859-1", "\xE2\x82\xAC"},
        DecodeCase{"Koi8r", "\xF0\xD2\xC9\xD7\xC5\xD4", "text/plain; charset=koi8-r",
                   "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        DecodeCase{"ShiftJis", "\x93\xFA\x96\x7B", "text/html; charset=shift_jis", "\xE6\x97\xA5\xE6\x9C\xAC"},
        DecodeCase{"MalformedShiftJisReplaced", "a\x81", "text/plain; charset=shift_jis", "a\xEF\xBF\xBD"},
        DecodeCase{"UnknownCharsetFallsBackToUtf8", "caf\xC3\xA9", "text/plain; charset=no-such-charset",
                   "caf\xC3\xA9"},
        DecodeCase{"ByteOrderMarkBeatsTheLabel", "\xEF\xBB\xBF" "caf\xC3\xA9", "text/plain; charset=windows-1252",
                   "caf\xC3\xA9"},
        DecodeCase{"Utf16LittleEndianMark", std::string("\xFF\xFE" "A\0\xE9\0", 6), "", "A\xC3\xA9"},
        DecodeCase{"Utf16BigEndianMark", std::string("\xFE\xFF\0A\xD8\x3D\xDE\x00", 8), "", "A\xF0\x9F\x98\x80"},
        DecodeCase{"Utf16LoneSurrogateReplaced", std::string("\xFF\xFE\x00\xD8" "A\0", 6), "",
                   "\xEF\xBF\xBD" "A"},
        DecodeCase{"EmptyBody", "", "text/plain; charset=windows-1252", ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct CharsetCase {
    const char* content_type;
    std::optional<std::string> charset;
};

TEST(ContentTypeCharset, IsFoundAmongTheParameters)
{
    // The charset comes back in lower case, without quotes or the spaces around it. An empty value
    // counts as none, and the parameter name must match whole, so xcharset is not taken for
    // charset.
    const CharsetCase cases[] = {
        {"text/plain", std::nullopt},
        {"text/plain; charset=UTF-8", "utf-8"},
        {"text/plain;charset=\"windows-1252\"", "windows-1252"},
        {"text/plain; format=flowed; charset = koi8-r ; x=y", "koi8-r"},
        {"text/plain; charset=", std::nullopt},
        {"text/plain; xcharset=utf-8", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_type_charset(c.content_type), c.charset) << c.content_type;
    }
}

} // namespace
} // namespace slv
