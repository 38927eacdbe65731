/*
 * Checks the player-count query at three levels: the bytes of a request and the judging of a
 * reply, a whole query over loopback UDP, and the fetch of the server's address over HTTPS
 * followed by that query. Replies are built by hand from one valid 16-byte layout, which the cases
 * then lengthen, cut short or alter. Expected system failures pair the name of the failed step
 * with the system's own text for an errno value, so a test also proves which step failed. Refusals
 * of the socket calls are provoked in a child process, which keeps its lowered limits away from
 * the other tests.
 */
#include "status/samp_query.h"

#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <cerrno>
#include <future>
#include <utility>
#include <vector>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/system_error.h"
#include "platform/udp_socket.h"
#include "status/server_address.h"
#include "tests/support/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/no_proxy.h"
#include "tests/support/test_deployment.h"
#include "tests/support/udp_responder.h"

namespace slv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> bytes(std::string_view text)
{
    // The iterator pair picks the range constructor, so zero bytes inside the text are copied like
    // the others.
    return {text.begin(), text.end()};
}

std::string to_string(std::span<const std::uint8_t> data)
{
    return {data.begin(), data.end()};
}

// 16 bytes: "SAMP", six echoed bytes, the opcode, a flag byte, then the two counts.
std::string reply(std::string_view magic, char opcode, std::uint16_t players, std::uint16_t max_players,
                  std::string_view echoed = "\x01\x02\x03\x04\x61\x1E")
{
    // Any other length would shift the opcode and counts, and a case would then fail for the wrong
    // reason. An echo holding zero bytes must be passed with its length: a plain literal ends at
    // its first zero.
    if (echoed.size() != 6) {
        throw std::logic_error("six echoed bytes expected");
    }
    std::string out(magic);
    out += echoed;
    out += opcode;
    out += '\x07';
    // Counts go low byte first: 500 is 0x01F4 and becomes F4 01.
    out += static_cast<char>(players & 0xff);
    out += static_cast<char>(players >> 8);
    out += static_cast<char>(max_players & 0xff);
    out += static_cast<char>(max_players >> 8);
    return out;
}

ServerEndpoint loopback(std::uint16_t port)
{
    return {{127, 0, 0, 1}, port};
}

TEST(SampQueryRequest, HoldsMagicAddressPortAndOpcode)
{
    // Port 7777 is 0x1E61, so its bytes are expected as 61 1E, while the address keeps its written
    // order.
    const auto request = samp_query_request({{1, 2, 3, 4}, 7777});
    const std::array<std::uint8_t, 11> expected = {0x53, 0x41, 0x4D, 0x50, 0x01, 0x02, 0x03, 0x04, 0x61, 0x1E, 0x69};
    EXPECT_EQ(request, expected);
    const auto high_port = samp_query_request({{255, 0, 10, 200}, 0xABCD});
    // The explicit length 11 is needed because the address holds a zero byte, at which the literal
    // would otherwise end.
    EXPECT_EQ(to_string(high_port), std::string("SAMP\xFF\x00\x0A\xC8\xCD\xAB" "i", 11));
}

struct ReplyCase {
    const char* name;
    std::string reply;
    Result<SampServerPopulation> expected;
};

// Test names and failure output show the case's name, not its bytes.
void PrintTo(const ReplyCase& test_case, std::ostream* out)
{
    *out << test_case.name;
}

class CheckSampReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CheckSampReply, GivesTheCountsOrTheMessage)
{
    const auto data = bytes(GetParam().reply);
    EXPECT_EQ(check_samp_reply(data), GetParam().expected);
}

const Result<SampServerPopulation> short_reply = fail(std::string(short_reply_message));
const Result<SampServerPopulation> invalid_reply = fail(std::string(invalid_reply_message));

// The counts sit at offsets 12 to 15, so 15 bytes lack only the high byte of the second count and
// are still refused, while 200 extra bytes change nothing. Length is judged before content:
// fifteen X's are short, not invalid. Reading 0x1234 in the wrong byte order would give 0x3412.
// The echoed address is not compared, and counts pass through even when players exceed slots.
INSTANTIATE_TEST_SUITE_P(
    Replies, CheckSampReply,
    ::testing::Values(
        ReplyCase{"SixteenBytes", reply("SAMP", 'i', 12, 500), SampServerPopulation{12, 500}},
        ReplyCase{"WithHostNameAndMore", reply("SAMP", 'i', 1, 2) + std::string(200, 'x'), SampServerPopulation{1, 2}},
        ReplyCase{"LittleEndianCounts", reply("SAMP", 'i', 0x1234, 0xFFFF), SampServerPopulation{0x1234, 0xFFFF}},
        ReplyCase{"ZeroIsValid", reply("SAMP", 'i', 0, 0), SampServerPopulation{0, 0}},
        ReplyCase{"MorePlayersThanSlotsPassOn", reply("SAMP", 'i', 900, 100), SampServerPopulation{900, 100}},
        ReplyCase{"OtherEchoedAddressAccepted", reply("SAMP", 'i', 3, 4, std::string_view("\x09\x09\x09\x09\x00\x00", 6)),
                  SampServerPopulation{3, 4}},
        ReplyCase{"FifteenBytesOfAGoodStart", reply("SAMP", 'i', 12, 500).substr(0, 15), short_reply},
        ReplyCase{"Empty", "", short_reply},
        ReplyCase{"OneByte", "S", short_reply},
        ReplyCase{"WrongMagic", reply("SAMQ", 'i', 12, 500), invalid_reply},
        ReplyCase{"LowerCaseMagic", reply("samp", 'i', 12, 500), invalid_reply},
        ReplyCase{"WrongOpcode", reply("SAMP", 'c', 12, 500), invalid_reply},
        ReplyCase{"ShortAndWrongIsShort", "XXXXXXXXXXXXXXX", short_reply}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(QuerySampServer, SendsTheRequestAndReadsTheCounts)
{
    test::UdpResponder responder(test::samp_server(12, 500));
    const auto endpoint = loopback(responder.port());
    EXPECT_EQ(query_samp_server(endpoint), (SampServerPopulation{12, 500}));
    const auto requests = responder.requests();
    // Stops the test here on a wrong count, since the next line reads the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], to_string(samp_query_request(endpoint)));
}

TEST(QuerySampServer, EachCallSendsOneFreshRequest)
{
    test::UdpResponder responder(test::samp_server(7, 50));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(query_samp_server(loopback(responder.port())), (SampServerPopulation{7, 50}));
    }
    // Three calls must leave three requests, so no answer is reused from an earlier call.
    EXPECT_EQ(responder.requests().size(), 3u);
}

struct BadServerCase {
    const char* name;
    std::string reply;
    std::string_view message;
};

TEST(QuerySampServer, ABadReplyGivesItsMessage)
{
    const BadServerCase cases[] = {
        {"short", reply("SAMP", 'i', 12, 500).substr(0, 15), short_reply_message},
        {"wrong magic", reply("PMAS", 'i', 12, 500), invalid_reply_message},
        {"wrong opcode", reply("SAMP", 'r', 12, 500), invalid_reply_message},
    };
    for (const auto& c : cases) {
        // The responder lives for one pass of the loop, so the case it refers to outlives it.
        test::UdpResponder responder([&c](std::string_view) -> std::optional<std::string> { return c.reply; });
        EXPECT_EQ(query_samp_server(loopback(responder.port())), fail(std::string(c.message))) << c.name;
    }
}

TEST(QuerySampServer, ASilentServerFailsTheReceiveAfterFourSeconds)
{
    test::UdpResponder responder([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    const auto start = Clock::now();
    const auto result = query_samp_server(loopback(responder.port()));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(result, fail("UDP recv: " + platform::os_error_text(EAGAIN)));
    // The lower bound leaves a little slack under four seconds and the upper one leaves room for a
    // busy machine. A second try would end after about eight seconds and still fit, so the request
    // count below is what rules out a retry.
    EXPECT_GE(elapsed, 3.9);
    EXPECT_LT(elapsed, 10.0);
    EXPECT_EQ(responder.requests().size(), 1u);
}

// A game server on 127.0.0.1 and a stranger on another port of the same address. The stranger
// learns the querier's port from the query and answers first with counts of its own.
struct ForgedReplyCase {
    const char* name;
    // When false, only the forged answer is sent and the query must run into its receive limit.
    bool server_answers;
};

class QuerySampServerSender : public ::testing::TestWithParam<ForgedReplyCase> {};

TEST_P(QuerySampServerSender, OnlyTheQueriedEndpointsReplyCounts)
{
    auto server = platform::UdpSocket::bind_ipv4({127, 0, 0, 1}, 0);
    auto stranger = platform::UdpSocket::bind_ipv4({127, 0, 0, 1}, 0);
    ASSERT_TRUE(server && stranger);
    const auto endpoint = loopback(server->local_port().value());

    // The query blocks until it is answered, so it runs on its own thread while this one plays
    // both senders. If an assertion returns early, the future's destructor waits for the query,
    // and it does so before the sockets declared above it are closed.
    auto query = std::async(std::launch::async, [endpoint] { return query_samp_server(endpoint); });
    std::array<std::uint8_t, 512> buffer{};
    // Receiving comes first because the querier's address and port, which both answers need, are
    // known only from its datagram.
    auto request = server->receive_from(buffer);
    ASSERT_TRUE(request.has_value()) << request.error();
    const std::string request_text(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(request->size));
    // The stranger must go first: a query that took whichever datagram came first would then
    // return 666 and 667 instead of 12 and 500.
    for (auto* sender : {&*stranger, &*server}) {
        if (sender == &*server && !GetParam().server_answers) {
            break;
        }
        const auto counts = sender == &*stranger ? std::pair<std::uint16_t, std::uint16_t>{666, 667}
                                                 : std::pair<std::uint16_t, std::uint16_t>{12, 500};
        // Both answers are built from the same request in the same way, so only the sending port
        // and the counts tell them apart.
        const std::string answer = test::samp_info_reply(request_text, counts.first, counts.second);
        const std::vector<std::uint8_t> datagram(answer.begin(), answer.end());
        ASSERT_TRUE(sender->send_to(request->address, request->port, datagram).has_value());
    }
    const auto result = query.get();
    if (GetParam().server_answers) {
        EXPECT_EQ(result, (SampServerPopulation{12, 500}));
    } else {
        // A dropped forgery leaves the same error as a silent server.
        EXPECT_EQ(result, fail("UDP recv: " + platform::os_error_text(EAGAIN)));
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, QuerySampServerSender,
                         ::testing::Values(ForgedReplyCase{"ServerAnswersAfterAStranger", true},
                                           ForgedReplyCase{"OnlyAStrangerAnswers", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The query fails at the send step, so no server is needed and the receive limit is not waited
// out.
TEST(QuerySampServer, ASendTheSystemRefusesGivesTheSendMessage)
{
    // Port 0 passes the address file's rules but no datagram can be sent to it.
    EXPECT_EQ(query_samp_server(loopback(0)), fail("UDP send: " + platform::os_error_text(EINVAL)));
}

// The socket and its time limit fail only when the system refuses them; a child process makes
// the system refuse, then reports what the query said on its error stream.
[[noreturn]] void report_query_and_exit()
{
    const auto result = query_samp_server(loopback(7777));
    // The exit code is 0 whatever the query did, so the printed text alone decides the test;
    // "succeeded" matches neither expected message.
    std::fprintf(stderr, "%s\n", result ? "succeeded" : result.error().c_str());
    std::_Exit(0);
}

[[noreturn]] void query_without_free_descriptors()
{
    // No descriptor at or above the lowest free one may be opened: the socket call fails.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    // The limit is one above the highest descriptor that may be opened: with 0 to 2 in use, the
    // lowest free is 3 and a limit of 3 leaves none. Descriptors already open keep working, so the
    // error stream can still carry the report.
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    report_query_and_exit();
}

// The filter loads the call's number and compares it with setsockopt. A match jumps 0
// instructions, to the return that gives EPERM; anything else jumps 1, past it, to the return that
// allows the call, so creating the socket and writing the report still work.
[[noreturn]] void query_with_socket_options_refused()
{
    // A seccomp filter makes every setsockopt call fail with EPERM.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The no-new-privileges flag has to be set first, or the kernel refuses a filter from an
    // unprivileged process. An installed filter cannot be removed, so this must run only in a
    // child.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "cannot install the seccomp filter\n");
        // Exit code 1 fails the expectation of 0, so a filter that could not be installed is not
        // taken for a query result.
        std::_Exit(1);
    }
    report_query_and_exit();
}

class QuerySampServerDeathTest : public ::testing::Test {
protected:
    // In this style the child starts the test program afresh and runs just this test, instead of
    // going on from a fork that may have copied locks held by other threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QuerySampServerDeathTest, NoSocketGivesTheSocketMessage)
{
    // The child must both exit with 0 and print text matching this pattern on its error stream.
    EXPECT_EXIT(query_without_free_descriptors(), ::testing::ExitedWithCode(0),
                "UDP: " + platform::os_error_text(EMFILE));
}

TEST_F(QuerySampServerDeathTest, ARefusedTimeLimitGivesTheTimeoutMessage)
{
    // The prefix shows that the socket was made and only its time limit was refused. The query
    // must give up there, since a blocking receive without a limit could wait forever.
    EXPECT_EXIT(query_with_socket_options_refused(), ::testing::ExitedWithCode(0),
                "UDP timeout: " + platform::os_error_text(EPERM));
}

TEST(GetSampServerPopulation, FetchesTheAddressThenQueries)
{
    // The responder is made first because its port is written into the address the HTTPS server
    // hands out.
    test::UdpResponder responder(test::samp_server(12, 500));
    test::HttpsTestServer server;
    server.serve("/PC-Update1.5/ipdanport.txt", "127.0.0.1:" + std::to_string(responder.port()) + "\n");
    server.start();
    EXPECT_EQ(get_samp_server_population(test::test_deployment(server.host())), (SampServerPopulation{12, 500}));
    ASSERT_EQ(responder.requests().size(), 1u);
    EXPECT_EQ(responder.requests()[0], to_string(samp_query_request(loopback(responder.port()))));
}

TEST(GetSampServerPopulation, AnAddressFailureEndsItBeforeAnyDatagram)
{
    test::UdpResponder responder(test::samp_server(12, 500));
    test::HttpsTestServer server;
    // The address has no colon or port, so the call ends with the address error, and the responder
    // must have seen nothing.
    server.serve("/PC-Update1.5/ipdanport.txt", "127.0.0.1\n");
    server.start();
    EXPECT_EQ(get_samp_server_population(test::test_deployment(server.host())),
              fail(std::string(missing_colon_message)));
    EXPECT_TRUE(responder.requests().empty());
}

} // namespace
} // namespace slv
