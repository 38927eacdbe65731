#include "core/text.h"

#include <gtest/gtest.h>

namespace slv {
namespace {

TEST(TrimUnicode, RemovesEveryWhiteSpaceCodePointAtBothEnds)
{
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"  name\r\n", "name"},
        {"\u00A0name\u00A0", "name"},
        {"\u3000\u0085name\u2028\u2029", "name"},
        {"\t\v\f\u1680\u2000\u200A\u202F\u205Fname\u3000", "name"},
        {"first last", "first last"},          // inner white space stays
        {"\u00A0\u3000 \r\n", ""},             // white space only
        {"\u200Bname\u200B", "\u200Bname\u200B"}, // zero-width space is not White_Space
        {"", ""},
        {"\xFF name \xFF", "\xFF name \xFF"},  // invalid bytes at the ends are kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(Utf8, StrictDecodingRefusesEveryIllFormedSequence)
{
    const char* invalid[] = {
        "\xC0\xAF",         // overlong
        "\xE0\x80\xAF",     // overlong
        "\xED\xA0\x80",     // surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xC3",             // truncated
        "\x80",             // lone continuation
        "abc\xFE",
    };
    for (const char* bytes : invalid) {
        EXPECT_FALSE(is_valid_utf8(bytes)) << bytes;
        EXPECT_FALSE(decode_utf8(bytes).has_value());
    }
    EXPECT_EQ(decode_utf8("a\u00E9\u3000\U0001F600"), std::u32string(U"a\u00E9\u3000\U0001F600"));
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts)
{
    EXPECT_EQ(decode_utf8_lossy("ok"), "ok");
    EXPECT_EQ(decode_utf8_lossy("a\xFF" "b"), "a\uFFFD" "b");
    // A truncated three-byte sequence is one maximal subpart, so one replacement.
    EXPECT_EQ(decode_utf8_lossy("a\xE2\x82" "b"), "a\uFFFD" "b");
    // Surrogate bytes: each byte is its own ill-formed subsequence.
    EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(strip_utf8_bom("\xEF\xBB\xBFtext"), "text");
}

TEST(Lowercase, UnicodeAndAsciiFolding)
{
    EXPECT_EQ(to_lower_unicode("GTA_SA.EXE"), "gta_sa.exe");
    EXPECT_EQ(to_lower_unicode("\u00C9GTA_SA\u00D6.EXE"), "\u00E9gta_sa\u00F6.exe");
    EXPECT_EQ(to_lower_unicode("\u0130STANBUL"), "i\u0307stanbul"); // full mapping, not one-to-one
    EXPECT_EQ(to_lower_ascii("\u00C9ABC"), "\u00C9abc");              // bytes above ASCII untouched
    EXPECT_TRUE(equals_ignoring_ascii_case("SAMP.DLL", "samp.dll"));
    EXPECT_FALSE(equals_ignoring_ascii_case("samp.dll", "samp.dl"));
}

} // namespace
} // namespace slv
