// The rules both windows share, as tables: message routing and what the window does with each
// message, the origin, navigation and sender rules, resource responses, the link rule and the
// policy's hash. Built and run on both systems.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "shell/content_security_policy.h"
#include "shell/embedded_assets.h"
#include "shell/link_rule.h"
#include "shell/command_dispatcher.h"
#include "shell/page_messages.h"
#include "shell/page_requests.h"
#include "shell/page_rules.h"
#include "shell/worker_pool.h"

namespace slv {

// Declared outside the unnamed namespace because the definition is elsewhere; inside it, this
// would name a different function local to this file and the link would fail.
std::span<const EmbeddedAsset> window_test_page_assets();

namespace {

// Has no slash at the end. An address must continue with one to count as the program's own.
constexpr std::string_view origin = "https://launcher.example";

// Separates three outcomes: a message that is carried out, one that is refused under its id, and
// one that is ignored. What decides between the last two is whether an id can be read, since
// without one there is nothing to address a reply to.
TEST(PageRouting, ReadsEachKindOfMessage)
{
    struct Case {
        std::string text;
        PageRequestKind kind;
        std::uint64_t id;
        // Which field this is compared with depends on the kind. For kinds with neither name nor
        // url it is the refusal, which must then be empty.
        std::string detail; // name, url or refusal
    };
    // The name alone is as long as the limit, so the whole message is over it. The id must still
    // be found, so that the page gets its refusal under number 9.
    const std::string big = R"({"kind":"invoke","id":9,"name":")" + std::string(max_page_message_size, 'x') + "\"}";
    // An id of -1 counts as no id, so that message is ignored, while an unknown kind with id 7 is
    // refused. "ready" needs no id at all.
    const Case cases[] = {
        {R"({"kind":"ready"})", PageRequestKind::ready, 0, ""},
        {R"({"kind":"invoke","id":1,"name":"get_saved_ucp"})", PageRequestKind::invoke, 1, "get_saved_ucp"},
        {R"({"kind":"invoke","id":2})", PageRequestKind::refuse, 2, std::string(malformed_message_message)},
        {R"({"kind":"open_link","id":3,"url":"https://discord.gg/x"})", PageRequestKind::open_link, 3,
            "https://discord.gg/x"},
        {R"({"kind":"open_link","id":4,"url":"javascript:x"})", PageRequestKind::refuse, 4,
            std::string(link_refused_message)},
        {R"({"kind":"minimize_window","id":5})", PageRequestKind::minimize_window, 5, ""},
        {R"({"kind":"close_window","id":6})", PageRequestKind::close_window, 6, ""},
        {R"({"kind":"reload","id":7})", PageRequestKind::refuse, 7, std::string(malformed_message_message)},
        {R"({"id":8})", PageRequestKind::refuse, 8, std::string(malformed_message_message)},
        {big, PageRequestKind::refuse, 9, std::string(message_too_large_message)},
        {R"({"kind":"invoke","name":"x"})", PageRequestKind::ignore, 0, ""},
        {R"({"kind":"invoke","id":-1,"name":"x"})", PageRequestKind::ignore, 0, ""},
        {"not json", PageRequestKind::ignore, 0, ""},
        {"[1]", PageRequestKind::ignore, 0, ""},
    };
    for (const auto& c : cases) {
        const PageRequest request = route_page_message(c.text);
        // Cut to 60 characters so that a failure on the oversized message does not print all of
        // it.
        const std::string shown = c.text.substr(0, 60);
        EXPECT_EQ(request.kind, c.kind) << shown;
        EXPECT_EQ(request.id, c.id) << shown;
        // Chosen by the expected kind, not the received one, so a wrong kind cannot also change
        // which field is compared.
        const std::string detail = c.kind == PageRequestKind::invoke ? request.name
            : c.kind == PageRequestKind::open_link                   ? request.url
                                                                     : request.refusal;
        EXPECT_EQ(detail, c.detail) << shown;
    }
    // Missing arguments become an empty object rather than null, so a command can look up keys in
    // them either way.
    EXPECT_EQ(route_page_message(R"({"kind":"invoke","id":1,"name":"x"})").args, Json::object());
    EXPECT_EQ(
        route_page_message(R"({"kind":"invoke","id":1,"name":"x","args":{"a":1}})").args, Json({{"a", 1}}));
}

// What a window does with each message: a real dispatcher with one command, and a host that
// writes down each action in order.
TEST(PageHostActions, AnswersEveryReadableIdOnceAndClosesAfterTheReply)
{
    struct Case {
        std::string text;
        // In the order they must happen. An empty list means that nothing is done and no reply is
        // sent.
        std::vector<std::string> actions;
    };
    // The order carries meaning. A link is opened before the reply because the reply reports how
    // that went. Closing comes after the reply, while the page is still there to receive it. A
    // refused link has no "open" entry, so it never reaches the system.
    const Case cases[] = {
        {R"({"kind":"ready"})", {"ready"}},
        {R"({"kind":"invoke","id":1,"name":"get_saved_ucp"})", {"reply 1 \"Ali_Baba\""}},
        {R"({"kind":"invoke","id":2,"name":"no_such_command"})",
            {"reply 2 error: command no_such_command not found"}},
        {R"({"kind":"invoke","id":3})", {"reply 3 error: " + std::string(malformed_message_message)}},
        {R"({"kind":"open_link","id":4,"url":"https://discord.gg/x"})",
            {"open https://discord.gg/x", "reply 4 null"}},
        {R"({"kind":"open_link","id":5,"url":"https://fails.test/"})",
            {"open https://fails.test/", "reply 5 error: no browser"}},
        {R"({"kind":"open_link","id":6,"url":"file:///etc/passwd"})",
            {"reply 6 error: " + std::string(link_refused_message)}},
        {R"({"kind":"minimize_window","id":7})", {"minimize", "reply 7 null"}},
        {R"({"kind":"close_window","id":8})", {"reply 8 null", "close"}},
        {R"({"kind":"invoke","name":"get_saved_ucp"})", {}},
        {"not json", {}},
    };
    WorkerPool pool(1);
    CommandDispatcher dispatcher(pool);
    // This command is answered on the calling thread. The list of actions is therefore complete
    // when handle_page_message() returns and needs no lock; a command run on the pool could not be
    // compared this way.
    dispatcher.register_get_saved_ucp([] { return std::optional<std::string>("Ali_Baba"); });
    for (const auto& c : cases) {
        std::vector<std::string> actions;
        // Made anew for each case, so its callbacks write to that case's own list. No event sink
        // is given, as the one registered command sends no events. The named members must stay in
        // the order in which PageHost declares them.
        const PageHost host{
            .dispatcher = dispatcher,
            .events = nullptr,
            .reply =
                [&actions](std::uint64_t id, const Result<Json>& result) {
                    // Writes the value as JSON, so a string keeps its quotes and an empty success
                    // shows as null.
                    actions.push_back("reply " + std::to_string(id) + " "
                        + (result ? result->dump() : "error: " + result.error()));
                },
            .page_ready = [&actions] { actions.emplace_back("ready"); },
            .open_link = [&actions](const std::string& url) -> Result<void> {
                actions.push_back("open " + url);
                // Stands for a system that cannot open the link: the address passes the link rule,
                // yet the page must receive the error.
                if (url.starts_with("https://fails.test")) {
                    return fail("no browser");
                }
                return {};
            },
            .minimize = [&actions] { actions.emplace_back("minimize"); },
            .close = [&actions] { actions.emplace_back("close"); },
        };
        handle_page_message(c.text, host);
        EXPECT_EQ(actions, c.actions) << c.text;
    }
}

// Holds five rules to two columns. `app` covers everything under the origin and also decides which
// senders are accepted; `document` covers only the page itself and also decides navigation inside
// the frame.
TEST(PageOrigin, AcceptsOnlyTheProgramsOwnAddresses)
{
    struct Case {
        std::string_view uri;
        bool app;
        bool document;
    };
    const Case cases[] = {
        {"https://launcher.example/", true, true},
        {"https://launcher.example/index.html", true, true},
        {"https://launcher.example/index.html#top", true, true},
        {"https://launcher.example/assets/logo.png", true, false},
        {"https://launcher.example/other.html", true, false},
        {"https://launcher.example", false, false},
        {"https://launcher.example.evil.test/", false, false},
        {"https://launcher.examplex/", false, false},
        {"http://launcher.example/", false, false},
        {"https://evil.test/?https://launcher.example/", false, false},
        {"about:blank", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_app_uri(origin, c.uri), c.app) << c.uri;
        EXPECT_EQ(is_page_document_uri(origin, c.uri), c.document) << c.uri;
        EXPECT_EQ(is_trusted_message_source(origin, c.uri), c.app) << c.uri;
        EXPECT_EQ(allows_navigation(NavigationKind::in_frame, origin, c.uri), c.document) << c.uri;
        // A new window is refused for each address, even the page's own.
        EXPECT_FALSE(allows_navigation(NavigationKind::new_window, origin, c.uri)) << c.uri;
    }
}

TEST(PageResources, ServesPackagedFilesWithTypeAndPolicy)
{
    struct Case {
        std::string_view uri;
        int status;
        std::string_view type;
    };
    // A query or fragment is ignored when the file is looked up, and a doubled slash still finds
    // it. A path with ".." is not resolved to the page, and a file name that exists is still not
    // served under another origin.
    const Case cases[] = {
        {"https://launcher.example/", 200, "text/html; charset=utf-8"},
        {"https://launcher.example/index.html?x=1", 200, "text/html; charset=utf-8"},
        {"https://launcher.example/assets/dot.png", 200, "image/png"},
        {"https://launcher.example//assets/dot.png#f", 200, "image/png"},
        {"https://launcher.example/missing.js", 404, ""},
        {"https://launcher.example/../index.html", 404, ""},
        {"https://elsewhere.test/index.html", 404, ""},
    };
    for (const auto& c : cases) {
        const PageResponse response = page_resource_response(window_test_page_assets(), "default-src 'none'", origin, c.uri);
        EXPECT_EQ(response.status, c.status) << c.uri;
        EXPECT_EQ(response.content_type, c.type) << c.uri;
        const std::string block = header_block(response);
        // A response without a file has no body and no Content-Type line, so the checks below do
        // not apply to it.
        if (c.status != 200) {
            EXPECT_TRUE(response.body.empty()) << c.uri;
            EXPECT_EQ(block.find("Content-Type"), std::string::npos) << c.uri;
            continue;
        }
        // Content-Type must come first, and each line ends with a carriage return and a line feed,
        // the last one included.
        EXPECT_TRUE(block.starts_with("Content-Type: " + std::string(c.type) + "\r\n")) << block;
        // The line break in front of the name makes sure that it begins a line of its own and is
        // not part of another header's value.
        EXPECT_NE(block.find("\r\nContent-Security-Policy: default-src 'none'\r\n"), std::string::npos) << block;
        EXPECT_TRUE(block.ends_with("\r\n")) << block;
        EXPECT_FALSE(response.body.empty()) << c.uri;
        // The policy must also stand in the list of headers, not only in the joined text.
        const auto policy = std::find_if(response.headers.begin(), response.headers.end(),
            [](const auto& header) { return header.first == "Content-Security-Policy"; });
        ASSERT_NE(policy, response.headers.end()) << c.uri;
        EXPECT_EQ(policy->second, "default-src 'none'");
    }
}

TEST(PageLinkRule, FollowsTheRule)
{
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://discord.gg/x", true},
        {"http://ab", true},
        {"mailto:a@b.c", true},
        {"tel:12", true},
        {"https://é1", true},
        {"https://_x", true},
        {"https://a", false},
        {"https://-example.org", false},
        {"https://a\nb", false},
        {"https://ab\n", true},
        {"tel:1", false},
        {"mailto:@x", false},
        {"Https://example.org", false},
        {"javascript:x", false},
        {"", false},
        {"https://\xff\xfe", false},
        {" https://example.org", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_openable_link(c.url), c.allowed) << c.url;
    }
}

TEST(PagePolicy, HashesInlineBlocks)
{
    struct Case {
        std::string_view text;
        std::string_view source;
    };
    // The third text has 56 bytes. SHA-256 adds at least 9 bytes of padding and length, which
    // makes 65, one more than a block of 64 holds. This case therefore covers padding that runs
    // into a second block, while the two shorter ones fit into one.
    const Case cases[] = {
        {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
        {"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "'sha256-JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE='"},
    };
    for (const auto& c : cases) {
        // The result includes the single quotes, so it can be placed in a directive as it is.
        EXPECT_EQ(csp_hash_source(c.text), c.source) << c.text;
    }
}

} // namespace

} // namespace slv
