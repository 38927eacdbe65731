/*
 * Checks the two text parsers behind the server address without touching the network. The first
 * half feeds whole file bodies to parse_server_address through a parameterized table, where each
 * row carries either the host and port or the message it must give. The second half runs
 * parse_ipv4_literal over a plain table of accepted and rejected hosts. In both halves a new case
 * is a new row; the comparing code stays the same.
 */
#include "status/server_address.h"

#include <gtest/gtest.h>

#include <ostream>

namespace slv {
namespace {

struct AddressCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits or underscores, as GoogleTest requires.
    const char* name;
    // Built from a plain literal, so a body with a zero byte inside would be cut there unless its
    // length were given.
    std::string body;
    Result<ServerAddress> expected;
};

// Test names and failure output show the case's name, not its bytes.
void PrintTo(const AddressCase& test_case, std::ostream* out)
{
    *out << test_case.name;
}

class ParseServerAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseServerAddress, GivesHostAndPortOrTheMessage)
{
    // Compares whole results, so a wrong message fails just as a wrong port does, and a success
    // never matches an expected message.
    EXPECT_EQ(parse_server_address(GetParam().body), GetParam().expected);
}

Result<ServerAddress> address(std::string host, std::uint16_t port)
{
    // The 16-bit port means a row can't expect more than 65535.
    return ServerAddress{std::move(host), port};
}

Result<ServerAddress> message(std::string_view text)
{
    return fail(std::string(text));
}

// The rows fix the order of decisions. The first line that is neither blank nor a comment is used
// alone, then the colon, the host and the port are checked in that order: ":abc" has two faults
// but reports the missing host. The split is at the last colon, so "::1:7777" gives host "::1" and
// port 7777. Ports run from 0 to 65535 by value, not by digit count, which is why twenty digits
// ending in 65535 pass while 65536 fails.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseServerAddress,
    ::testing::Values(
        AddressCase{"OneLine", "1.2.3.4:7777", address("1.2.3.4", 7777)},
        AddressCase{"CommentBlankAndSpacesWithCrLf", "# game server\r\n\r\n   1.2.3.4:7777  \r\n",
                    address("1.2.3.4", 7777)},
        AddressCase{"SecondLineIgnored", "1.2.3.4:7777\n5.6.7.8:8888\n", address("1.2.3.4", 7777)},
        AddressCase{"FirstLineWithoutColonDecides", "1.2.3.4\n5.6.7.8:7777\n", message(missing_colon_message)},
        AddressCase{"EmptyBody", "", message(empty_address_message)},
        AddressCase{"WhiteSpaceOnly", " \t\r\n\v\f\r\n", message(empty_address_message)},
        AddressCase{"UnicodeWhiteSpaceOnly", "\xE3\x80\x80\n\xC2\xA0\xC2\x85\n\xE2\x80\xA8", message(empty_address_message)},
        AddressCase{"CommentsOnly", "# one\n#two\n   # three\n", message(empty_address_message)},
        AddressCase{"IndentedCommentIsAComment", "  # 1.2.3.4:7777\n5.6.7.8:8888", address("5.6.7.8", 8888)},
        AddressCase{"HashInsideIsNotAComment", "host#1:7777", address("host#1", 7777)},
        AddressCase{"UnicodeSpacesTrimmed", "\xE3\x80\x80 1.2.3.4:7777\xC2\xA0\n", address("1.2.3.4", 7777)},
        AddressCase{"SpacesAroundTheColon", "1.2.3.4 : 7777", address("1.2.3.4", 7777)},
        AddressCase{"LastColonSplits", "a:b:7777", address("a:b", 7777)},
        AddressCase{"Ipv6LiteralHost", "::1:7777", address("::1", 7777)},
        AddressCase{"HostName", "gameserver:7777", address("gameserver", 7777)},
        AddressCase{"NoColon", "1.2.3.4 7777", message(missing_colon_message)},
        AddressCase{"MissingHost", ":7777", message(missing_host_message)},
        AddressCase{"BlankHost", "  :7777", message(missing_host_message)},
        AddressCase{"MissingHostComesBeforeThePort", ":abc", message(missing_host_message)},
        AddressCase{"EmptyPort", "1.2.3.4:", message(invalid_port_message)},
        AddressCase{"PortAboveRange", "1.2.3.4:65536", message(invalid_port_message)},
        AddressCase{"NegativePort", "1.2.3.4:-1", message(invalid_port_message)},
        AddressCase{"LonePlus", "1.2.3.4:+", message(invalid_port_message)},
        AddressCase{"LoneMinus", "1.2.3.4:-", message(invalid_port_message)},
        AddressCase{"TwoPluses", "1.2.3.4:++7777", message(invalid_port_message)},
        AddressCase{"InnerSpace", "1.2.3.4:77 77", message(invalid_port_message)},
        AddressCase{"TrailingLetter", "1.2.3.4:7777x", message(invalid_port_message)},
        AddressCase{"HexPort", "1.2.3.4:0x1E61", message(invalid_port_message)},
        AddressCase{"NonAsciiDigits", "1.2.3.4:\xD9\xA7\xD9\xA7", message(invalid_port_message)},
        AddressCase{"HugePort", "1.2.3.4:99999999999999999999", message(invalid_port_message)},
        AddressCase{"PlusPort", "1.2.3.4:+7777", address("1.2.3.4", 7777)},
        AddressCase{"LeadingZeros", "1.2.3.4:07777", address("1.2.3.4", 7777)},
        AddressCase{"ManyLeadingZeros", "1.2.3.4:00000000000000065535", address("1.2.3.4", 65535)},
        AddressCase{"PortZero", "1.2.3.4:0", address("1.2.3.4", 0)},
        AddressCase{"HighestPort", "1.2.3.4:65535", address("1.2.3.4", 65535)},
        AddressCase{"NotFoundPage", "Not Found", message(missing_colon_message)}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct LiteralCase {
    const char* host;
    // An empty optional means the text must be refused as a literal.
    std::optional<platform::Ipv4Address> expected;
};

TEST(ParseIpv4Literal, AcceptsOnlyStrictDottedDecimal)
{
    using A = platform::Ipv4Address;
    const LiteralCase cases[] = {
        {"1.2.3.4", A{1, 2, 3, 4}},
        {"0.0.0.0", A{0, 0, 0, 0}},
        {"255.255.255.255", A{255, 255, 255, 255}},
        {"127.0.0.1", A{127, 0, 0, 1}},
        {"10.0.100.200", A{10, 0, 100, 200}},
        {"256.1.1.1", std::nullopt},
        {"010.1.1.1", std::nullopt},
        {"1.2.3.00", std::nullopt},
        {"0001.2.3.4", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..3.4", std::nullopt},
        {".1.2.3", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"1.2.3.4a", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"2130706433", std::nullopt},
        {"", std::nullopt},
        {"gameserver", std::nullopt},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a failure, and the streamed host tells which
        // row it was.
        EXPECT_EQ(parse_ipv4_literal(c.host), c.expected) << c.host;
    }
}

} // namespace
} // namespace slv
