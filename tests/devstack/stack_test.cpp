// The local development stack as a running program: every endpoint it serves, answered to the
// launcher's own HTTP client, to a plain HTTPS client and to real SA-MP query datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "core/json.h"
#include "core/text.h"
#include "install/file_io.h"
#include "install/game_package.h"
#include "install/remote_package.h"
#include "net/http_client.h"
#include "tests/devstack/child_process.h"
#include "tests/support/environment.h"
#include "validate/folder_size.h"
#include "validate/modloader_pack.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

// Runs the stack as a child process on a private copy of a prepared state folder and judges it
// only from outside: replies over HTTPS and UDP, files in its state folder, its log and its exit
// code. A test calls start_stack first, since the helpers below all go through m_stack, and then
// reads ports, CA and settings from the running process. Expected bodies come from the stack's own
// published files or from fixed bytes. Two tests run the program directly instead, because there
// the start itself must fail.
class StackTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so it comes before any client or child process
    // is made.
    static void SetUpTestSuite() { clear_proxy_environment(); }

    void start_stack(const std::vector<std::string>& extra_args = {})
    {
        // The state must be in place before the process starts on it. Each test has its own copy,
        // so a publish in one test cannot change the version another one sees.
        copy_prepared_state(m_dir / "state");
        m_stack = std::make_unique<StackProcess>(m_dir / "state", extra_args);
    }

    // Needs an earlier start_stack: before that m_stack is null and this dereferences it.
    StackProcess& stack() { return *m_stack; }

    // A plain HTTPS client that trusts the stack's CA, for headers the launcher's client does
    // not expose.
    std::unique_ptr<httplib::SSLClient> client(std::uint16_t port)
    {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
        c->set_ca_cert_path(stack().ca_file().c_str());
        // With verification on, a server whose certificate does not chain to the stack's CA fails
        // the request itself, so every reply got through this client also proves the certificate.
        c->enable_server_certificate_verification(true);
        return c;
    }

    // GET through the launcher's own client; the whole body as bytes.
    std::string launcher_get(std::string_view path, std::optional<std::uint64_t>* content_length = nullptr)
    {
        auto http = make_http_client(stack().settings(), 15);
        EXPECT_TRUE(http) << (http ? "" : http.error());
        auto reply = http->get(stack().update_url(path));
        // The ASSERT macros return void and cannot be used in a function that returns a string.
        // The failure is recorded here and the caller gets an empty body.
        EXPECT_TRUE(reply) << path << ": " << (reply ? "" : reply.error());
        if (!reply) {
            return {};
        }
        EXPECT_EQ(reply->status(), 200) << path;
        // The header's figure is handed out apart from the body, so that a caller can compare it
        // with the number of bytes that really arrived.
        if (content_length != nullptr) {
            *content_length = reply->content_length();
        }
        std::string body;
        char buffer[8192];
        // A read of zero bytes is the end of the body. After a read error the loop also ends, and
        // the part read so far is returned with the test already marked as failed.
        for (;;) {
            auto got = reply->read(buffer);
            EXPECT_TRUE(got) << (got ? "" : got.error());
            if (!got || *got == 0) {
                break;
            }
            body.append(buffer, *got);
        }
        return body;
    }

    // Members are destroyed in reverse order, so the process object goes before the folder it
    // works in. Keep the folder declared first.
    TempFolder m_dir;
    std::unique_ptr<StackProcess> m_stack;
};

std::string published(const StackProcess& stack, const char* name)
{
    // Reads from disk at the time of the call, so after a publish it gives the new file.
    return read_file(stack.state_dir() / "package" / "published" / name);
}

TEST_F(StackTest, UpdateServerGivesTheLauncherItsFiles)
{
    start_stack();
    const std::string query_address = "127.0.0.1:" + std::to_string(stack().ports().query);

    // The ts query must play no part in finding the file. Whitespace around the text is trimmed
    // before comparing.
    EXPECT_EQ(trim_unicode(launcher_get("/PC-Update1.5/version_gta.txt?ts=1734000000")), "demo-1");
    EXPECT_EQ(trim_unicode(launcher_get("/PC-Update1.5/ipdanport.txt")), query_address);

    // The figure is the size of the pack folder the package carries, as the launcher counts it.
    const auto pack_total = folder_total_size(stack().state_dir() / "package" / "tree" / "modloader" / "SLV Mod");
    ASSERT_TRUE(pack_total) << pack_total.error();
    const std::string figure_text = launcher_get("/PC-Update1.5/modloader.txt");
    // The served text goes through the launcher's own parser, so its format is tested together
    // with the number.
    EXPECT_EQ(parse_modloader_size(figure_text), *pack_total) << figure_text;

    std::optional<std::uint64_t> length;
    const std::string package = launcher_get("/PC-Update1.5/gtasa.zip?ts=1734000000", &length);
    // The value stays empty when the reply states no length, which is why presence is checked
    // before the figure.
    ASSERT_TRUE(length.has_value()) << "the package must be sent with Content-Length";
    EXPECT_EQ(*length, package.size());
    EXPECT_EQ(package, published(stack(), "gtasa.zip"));

    const std::string library = launcher_get("/PC-Update1.5/samp.dll");
    EXPECT_GE(library.size(), 2199552U);
    // Windows executables and DLLs begin with the two letters MZ. The size above is a lower bound,
    // not an exact figure.
    EXPECT_EQ(library.substr(0, 2), "MZ");
}

// The package is served as nginx serves it: strong validators, If-Range honoured, several ranges
// in one multipart/byteranges reply. A cut download then resumes against the stack, and a new
// release is fetched by difference.
TEST_F(StackTest, ThePackageCarriesValidatorsAndAnswersRangesAsNginxDoes)
{
    start_stack();
    auto https = client(stack().ports().update);
    const std::string path = "/PC-Update1.5/gtasa.zip";
    const auto whole = https->Get(path);
    ASSERT_TRUE(whole) << httplib::to_string(whole.error());
    ASSERT_EQ(whole->status, 200);
    const std::string package = whole->body;
    const std::string etag = whole->get_header_value("ETag");
    const std::string last_modified = whole->get_header_value("Last-Modified");
    // A weak ETag begins with W/ and a strong one with the quote itself, so the first character
    // tells them apart.
    ASSERT_TRUE(etag.starts_with('"')) << "a strong ETag: " << etag;
    ASSERT_TRUE(last_modified.ends_with(" GMT")) << last_modified;
    const std::string size_text = std::to_string(package.size());

    struct Case {
        const char* what;
        std::string if_range;
        int status;
    };
    // If-Range asks for the part only while the validator still matches; otherwise the whole file
    // comes with 200. The comparison must be a strong one, so the weak form of the very same tag
    // counts as a mismatch.
    for (const Case& c : {Case{"the same ETag", etag, 206}, Case{"the same date", last_modified, 206},
             Case{"another ETag", "\"another\"", 200}, Case{"a weak ETag", "W/" + etag, 200}}) {
        const auto res = https->Get(path, {{"Range", "bytes=1000-"}, {"If-Range", c.if_range}});
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        if (c.status == 206) {
            // The last position is inclusive, hence the minus one. A package of 5000 bytes would
            // give "bytes 1000-4999/5000" and a body of 4000 bytes.
            EXPECT_EQ(res->get_header_value("Content-Range"),
                "bytes 1000-" + std::to_string(package.size() - 1) + "/" + size_text)
                << c.what;
            EXPECT_EQ(res->body, package.substr(1000)) << c.what;
        } else {
            EXPECT_EQ(res->body, package) << c.what;
        }
    }

    const auto several = https->Get(path, {{"Range", "bytes=0-9,2000-2099"}, {"If-Range", etag}});
    ASSERT_TRUE(several);
    EXPECT_EQ(several->status, 206);
    // Two separate ranges cannot share one Content-Range header, so each travels as a part with
    // its own headers. Only the outer type is checked here; the parts are read by fetch_ranges
    // below.
    EXPECT_TRUE(several->get_header_value("Content-Type").starts_with("multipart/byteranges; boundary="))
        << several->get_header_value("Content-Type");

    // The launcher's own reading of ranges: its validator, then two distant ranges in one request.
    auto http = make_http_client(stack().settings(), 15);
    ASSERT_TRUE(http) << http.error();
    const std::string url = stack().update_url(path);
    auto directory = fetch_remote_directory(*http, url);
    ASSERT_TRUE(directory) << directory.error();
    // This validator is passed on to fetch_ranges, so it has to be the same tag the plain client
    // saw.
    EXPECT_EQ(directory->validator, etag);
    OutputFile fetched;
    ASSERT_TRUE(fetched.open(m_dir / "fetched.bin"));
    // These ranges are half open, unlike those in the Range header: {100, 1100} is the 1000 bytes
    // from offset 100. The second takes 5000 bytes from the middle, so the package must have at
    // least 10000 bytes.
    const std::vector<ByteRange> ranges{{100, 1100}, {package.size() / 2, package.size() / 2 + 5000}};
    auto stored = fetch_ranges(*http, url, directory->validator, ranges, fetched, [](std::size_t) {});
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(fetched.close());
    // The ranges are stored one after the other without the gap between them, so the file holds
    // 1000 + 5000 = 6000 bytes.
    EXPECT_EQ(read_file(m_dir / "fetched.bin"), package.substr(100, 1000) + package.substr(package.size() / 2, 5000));

    // A publish replaces the package: what a client holds part of is answered whole and new.
    const auto run = run_program(devstack_program(), {"publish", "--state", stack().state_dir().string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto after = https->Get(path, {{"Range", "bytes=1000-"}, {"If-Range", etag}});
    ASSERT_TRUE(after);
    // A 206 here would let a client join the start of the old package to the end of the new one.
    // The old tag no longer matches, so the range is dropped.
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, published(stack(), "gtasa.zip"));
    EXPECT_NE(after->get_header_value("ETag"), etag);
}

// One row of the table below. The content type is compared as a prefix, and body_check looks for a
// mark of the format instead of comparing the whole file.
struct PageResource {
    const char* path;
    const char* content_type;
    std::function<bool(const std::string&)> body_check;
};

bool starts_with_bytes(const std::string& body, std::string_view prefix)
{
    // compare shortens the range to the body's length, so a body that is too short is simply
    // unequal: "wO" against "wOF2" gives false and does not throw.
    return body.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(StackTest, UpdateServerServesThePagesMediaAndFonts)
{
    start_stack();
    // The eight signature bytes of PNG. The hex escape ends at P because that is no hex digit; a
    // letter from A to F there would be swallowed into the escape.
    const auto png = [](const std::string& b) { return starts_with_bytes(b, "\x89PNG\r\n\x1a\n"); };
    const auto html = [](const std::string& b) { return b.find("<html") != std::string::npos; };
    // In the MP4 row the mark is at offset 4, because a four-byte box size comes before the type
    // "ftyp". The HTML check leaves the tag open so that attributes may follow.
    const std::vector<PageResource> resources = {
        {"/media/background.jpg", "image/jpeg", [](const std::string& b) { return starts_with_bytes(b, "\xFF\xD8\xFF"); }},
        {"/webvideo.mp4", "video/mp4", [](const std::string& b) { return b.substr(4, 4) == "ftyp"; }},
        {"/gallery/1.png", "image/png", png},
        {"/gallery/2.png", "image/png", png},
        {"/gallery/3.png", "image/png", png},
        {"/gallery/4.png", "image/png", png},
        {"/gallery/5.png", "image/png", png},
        {"/gallery/6.png", "image/png", png},
        {"/fonts/fontawesome/css/all.min.css", "text/css",
         [](const std::string& b) { return b.find("../webfonts/fa-solid-900.woff2") != std::string::npos; }},
        {"/fonts/fontawesome/webfonts/fa-solid-900.woff2", "font/woff2",
         [](const std::string& b) { return starts_with_bytes(b, "wOF2"); }},
        {"/fonts/fontawesome/webfonts/fa-brands-400.woff2", "font/woff2",
         [](const std::string& b) { return starts_with_bytes(b, "wOF2"); }},
        {"/fonts/plus-jakarta-sans/index.css", "text/css",
         [](const std::string& b) { return b.find("font-family: 'Plus Jakarta Sans'") != std::string::npos; }},
        {"/fonts/plus-jakarta-sans/files/plus-jakarta-sans-latin-400-normal.woff2", "font/woff2",
         [](const std::string& b) { return starts_with_bytes(b, "wOF2"); }},
        {"/", "text/html", html},
        {"/discord", "text/html", html},
        {"/tiktok", "text/html", html},
    };
    auto https = client(stack().ports().update);
    for (const auto& resource : resources) {
        SCOPED_TRACE(resource.path);
        const auto res = https->Get(resource.path);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200);
        // A prefix is enough, so a parameter such as a charset may follow the type.
        EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(resource.content_type))
            << res->get_header_value("Content-Type");
        // The page comes from the launcher's own scheme: its font requests are cross-origin.
        // Nothing else is opened to other origins.
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"),
                  std::string_view(resource.path).starts_with("/fonts/") ? "*" : "");
        EXPECT_TRUE(resource.body_check(res->body));
    }

    // The web view fetches the video in ranges.
    const auto part = https->Get("/webvideo.mp4", {{"Range", "bytes=0-99"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    // Both ends of a Range header count, so 0-99 is 100 bytes.
    EXPECT_EQ(part->body.size(), 100U);

    // An unknown name, a gallery number past the last one and a path that climbs out of the font
    // folder all get the same 404.
    for (const char* missing : {"/PC-Update1.5/nothing.txt", "/gallery/7.png", "/fonts/fontawesome/../../package.json"}) {
        const auto res = https->Get(missing);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << missing;
    }
}

// An empty key means that the header is left out, which is a different case from a wrong key. The
// reply is compared as exact text, so field order and spacing count too.
struct RegistrationCase {
    const char* what;
    std::optional<std::string> key;
    std::string body;
    long status;
    std::string reply;
};

TEST_F(StackTest, LauncherServiceChecksTheKeyAndRefusesListedNames)
{
    // The option is repeated, once for each refused name. The second is listed as "Cheater" and
    // sent below as "cheater", which shows that letter case does not matter.
    start_stack({"--refuse", "Banned_Player", "--refuse", "Cheater"});
    const std::string key(stack_launcher_key);
    // The first three rows send the same body, so only the key can decide between them. The others
    // all carry the right key, so only the body can.
    const std::vector<RegistrationCase> cases = {
        {"right key", key, R"({"ucp_name":"Ahmad_Rizal","hwid":"0A1B2C3D"})", 200, R"({"ok":true})"},
        {"wrong key", std::string("not-the-key"), R"({"ucp_name":"Ahmad_Rizal","hwid":"0A1B2C3D"})", 403, R"({"ok":false})"},
        {"no key", std::nullopt, R"({"ucp_name":"Ahmad_Rizal","hwid":"0A1B2C3D"})", 403, R"({"ok":false})"},
        {"listed name", key, R"({"ucp_name":"Banned_Player","hwid":"0A1B2C3D"})", 403,
         R"({"ok":false,"error":"This UCP account is not allowed to play on this server."})"},
        {"listed name in other case", key, R"({"ucp_name":"cheater","hwid":"0A1B2C3D"})", 403,
         R"({"ok":false,"error":"This UCP account is not allowed to play on this server."})"},
        {"not JSON", key, "ucp_name=Ahmad_Rizal", 400, R"({"ok":false,"error":"Bad registration request."})"},
        {"no hwid", key, R"({"ucp_name":"Ahmad_Rizal"})", 400, R"({"ok":false,"error":"Bad registration request."})"},
    };
    const DeploymentSettings settings = stack().settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The launcher's own client, as registration uses it.
        auto http = make_http_client(settings, 12);
        ASSERT_TRUE(http);
        HttpHeaders headers{{"Content-Type", "application/json"}};
        // Without a key no header is added at all; an empty header would be another case.
        if (c.key) {
            headers.emplace_back("X-Launcher-Key", *c.key);
        }
        auto reply = http->post(settings.register_endpoint, headers, c.body);
        // This fails only when no reply came. A 400 or 403 is still a reply, and its status is
        // checked on the next line.
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status(), c.status);
        auto text = reply->text();
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.reply);
    }
}

// The authorization is the full header value including its scheme, so a row can leave out the
// scheme or, when empty, the whole header.
struct AlertCase {
    const char* what;
    std::optional<std::string> authorization;
    std::string channel;
    std::string body;
    int status;
};

TEST_F(StackTest, DiscordStandInChecksTheTokenAndRecordsMessages)
{
    start_stack();
    const std::string token = "Bot " + std::string(stack_bot_token);
    const std::string channel(stack_channel_id);
    const std::string alert = "__**CLIENT ANTI CHEAT**__\nUCP: Ahmad_Rizal\nHWID: 0A1B2C3D\nCHEAT: Sobeit menu detected";
    // The alert holds real line breaks. Building the body through Json escapes them, since raw
    // ones are not allowed inside a JSON string.
    const std::string alert_body = Json{{"content", alert}}.dump();
    // Only the last row is acceptable. The checks after the loop expect exactly one stored
    // message, so a refused row that was recorded all the same would be noticed there.
    const std::vector<AlertCase> cases = {
        {"wrong token", std::string("Bot not-the-token"), channel, alert_body, 401},
        {"no token", std::nullopt, channel, alert_body, 401},
        {"token without Bot", std::string(stack_bot_token), channel, alert_body, 401},
        {"other channel", token, "100000000000000002", alert_body, 404},
        {"empty message", token, channel, R"({"content":""})", 400},
        {"right token", token, channel, alert_body, 200},
    };
    auto https = client(stack().ports().discord);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        httplib::Headers headers;
        if (c.authorization) {
            headers.emplace("Authorization", *c.authorization);
        }
        const auto res = https->Post("/api/v10/channels/" + c.channel + "/messages", headers, c.body, "application/json");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << res->body;
    }

    // Only the accepted message was recorded, with its line breaks.
    const auto list = https->Get("/api/v10/channels/" + channel + "/messages", {{"Authorization", token}});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    const Json messages = Json::parse(list->body);
    ASSERT_EQ(messages.size(), 1U) << list->body;
    EXPECT_EQ(messages[0]["content"], alert);
    EXPECT_EQ(messages[0]["channel_id"], channel);
    // The file holds one JSON value on each line. Line breaks inside the message stay escaped, so
    // a single getline reads the whole record and the second one must fail.
    std::ifstream record(stack().state_dir() / "discord-messages.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(record, line));
    EXPECT_EQ(Json::parse(line)["content"], alert);
    EXPECT_FALSE(std::getline(record, line));

    // Reading the list needs the token just as posting does.
    const auto unauthorised_list = https->Get("/api/v10/channels/" + channel + "/messages");
    ASSERT_TRUE(unauthorised_list);
    EXPECT_EQ(unauthorised_list->status, 401);
}

// One UDP exchange with the stack's game server; the reply and the port it came from.
struct Datagram {
    std::string bytes;
    // In host byte order, so it compares directly with the port numbers the stack reports.
    std::uint16_t from_port = 0;
};

// Sends one datagram to loopback and waits up to wait_ms for one answer. The result is empty when
// none comes in time, which is how silence is tested.
std::optional<Datagram> send_datagram(std::uint16_t port, const std::string& request, int wait_ms = 2000)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd waiting{fd, POLLIN, 0};
    std::optional<Datagram> out;
    // poll gives 1 when the socket is ready, 0 on timeout and -1 on failure; the last two leave
    // the result empty. A socket error also makes it ready, and then recvfrom fails and is caught
    // below.
    if (::poll(&waiting, 1, wait_ms) == 1) {
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // The socket is not connected, so it accepts an answer from any port. That is what makes
        // checking the sender's port meaningful.
        const auto got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Zero is allowed, because an empty datagram is still an answer.
        if (got >= 0) {
            out = Datagram{std::string(buffer, static_cast<std::size_t>(got)), ntohs(from.sin_port)};
        }
    }
    ::close(fd);
    return out;
}

// Builds the 11 bytes that open every query: "SAMP", the four address bytes, the port and the
// opcode. The server repeats them at the start of its reply.
std::string query_header(std::uint16_t port, char opcode)
{
    std::string h = "SAMP";
    // Appended as a list of characters, because a string literal would end at its first zero byte.
    h += {'\x7F', '\x00', '\x00', '\x01'};
    // The low byte goes first: port 7777 is 0x1E61 and is written as 61 1E.
    h += static_cast<char>(port & 0xFF);
    h += static_cast<char>(port >> 8);
    h += opcode;
    return h;
}

// Reads the SA-MP reply's little-endian fields one after another.
class ReplyReader {
public:
    // The start offset lets callers pass the whole datagram and skip the 11 header bytes.
    explicit ReplyReader(std::string bytes, std::size_t at) : m_bytes(std::move(bytes)), m_at(at) {}
    std::uint32_t number(int size)
    {
        std::uint32_t v = 0;
        for (int i = 0; i < size; ++i) {
            // The bytes 25 00 give 37. Without the cast to unsigned char, a byte such as 0xFA
            // could be sign-extended and set all the higher bits. Reading past the end throws from
            // at(), which fails the test. A size above 4 does not fit the 32-bit result.
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(m_bytes.at(m_at++))) << (8 * i);
        }
        return v;
    }
    std::string text(int length_size)
    {
        const auto n = number(length_size);
        std::string t = m_bytes.substr(m_at, n);
        // substr stops at the end of the reply, but the position moves by the full stated length.
        // A length that is too large therefore leaves the position past the end, and at_end is
        // false.
        m_at += n;
        return t;
    }
    // Equality catches both faults, bytes left over and a length that runs past the end.
    bool at_end() const { return m_at == m_bytes.size(); }

private:
    std::string m_bytes;
    std::size_t m_at;
};

TEST_F(StackTest, GameServerAnswersTheQueryProtocolFromItsPort)
{
    // The two numbers differ, so a reply that swapped players and slots would fail.
    start_stack({"--players", "37", "--slots", "250"});
    const std::uint16_t port = stack().ports().query;

    const auto info = send_datagram(port, query_header(port, 'i'));
    ASSERT_TRUE(info) << "no reply to 'i'";
    EXPECT_EQ(info->from_port, port);
    // The reply must open with the request's own header; its fields start at offset 11.
    EXPECT_EQ(info->bytes.substr(0, 11), query_header(port, 'i'));
    ReplyReader i(info->bytes, 11);
    EXPECT_EQ(i.number(1), 0U); // no password
    // After the one-byte password flag come players and slots in two bytes each, then three
    // strings that each have a four-byte length.
    EXPECT_EQ(i.number(2), 37U);
    EXPECT_EQ(i.number(2), 250U);
    EXPECT_EQ(i.text(4), "Solvane Roleplay [local development stack]");
    EXPECT_FALSE(i.text(4).empty()); // game mode
    EXPECT_FALSE(i.text(4).empty()); // language
    EXPECT_TRUE(i.at_end());

    const auto rules = send_datagram(port, query_header(port, 'r'));
    ASSERT_TRUE(rules);
    ReplyReader r(rules->bytes, 11);
    const auto rule_count = r.number(2);
    std::map<std::string, std::string> rule_values;
    for (std::uint32_t n = 0; n < rule_count; ++n) {
        // The name is read in its own statement on purpose. In a single assignment the right side
        // is evaluated first, so the value would be read as the name.
        std::string name = r.text(1);
        rule_values[name] = r.text(1);
    }
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(rule_values.count("version"), 1U);

    // Both opcodes list the players with name and score. The detailed one, 'd', also puts an id
    // before the name and a ping after the score.
    for (const char opcode : {'c', 'd'}) {
        const auto players = send_datagram(port, query_header(port, opcode));
        ASSERT_TRUE(players) << opcode;
        ReplyReader p(players->bytes, 11);
        const auto count = p.number(2);
        EXPECT_EQ(count, 37U);
        for (std::uint32_t n = 0; n < count; ++n) {
            if (opcode == 'd') {
                EXPECT_EQ(p.number(1), n); // player id
            }
            EXPECT_FALSE(p.text(1).empty());
            // The value is not checked, but it must be read to move on to the next field.
            p.number(4); // score
            if (opcode == 'd') {
                p.number(4); // ping
            }
        }
        EXPECT_TRUE(p.at_end()) << opcode;
    }

    const std::string ping = query_header(port, 'p') + "\x12\x34\x56\x78";
    const auto pong = send_datagram(port, ping);
    ASSERT_TRUE(pong);
    // The four bytes after the header must come back unchanged, so the whole datagram is compared.
    EXPECT_EQ(pong->bytes, ping);

    // Datagrams that are no query of the protocol get no answer, as with a real server.
    for (const std::string& junk : {std::string("SAMP"), query_header(port, 'i').substr(0, 10),
                                    "XAMP" + query_header(port, 'i').substr(4), query_header(port, 'z'),
                                    query_header(port, 'p')}) {
        // Silence is the expected result, so each case uses up its full wait; 300 ms instead of
        // the default keeps that short. The cases are a bare "SAMP", a header without opcode, a
        // wrong signature, an unknown opcode and a ping without its four bytes.
        EXPECT_FALSE(send_datagram(port, junk, 300)) << "answered " << junk.size() << " bytes";
    }
}

// The local addresses of the sockets in one /proc/net table that use `port`.
std::vector<std::string> local_addresses(const char* table, std::uint16_t port)
{
    // If the table cannot be opened, as tcp6 on a kernel without IPv6, the reads fail and the
    // result is empty.
    std::ifstream in(table);
    std::string line;
    // Skips the line of column titles.
    std::getline(in, line);
    std::vector<std::string> found;
    char wanted[8];
    // The tables write the port as four upper-case hex digits, so 7777 becomes "1E61".
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    // The socket's state is not looked at, so an open connection on the port would be listed
    // beside the listening socket. The test below makes no request of its own before it reads the
    // tables.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        // An entry reads "0100007F:1E61". The last four characters are the port, and the length
        // check keeps the subtractions from going below zero. Cutting five characters also removes
        // the colon.
        if (local.size() > 5 && local.substr(local.size() - 4) == wanted) {
            found.push_back(local.substr(0, local.size() - 5));
        }
    }
    return found;
}

TEST_F(StackTest, EveryServerListensOnLoopbackOnly)
{
    start_stack();
    const auto& p = stack().ports();
    for (const auto port : {p.update, p.service, p.discord}) {
        EXPECT_EQ(local_addresses("/proc/net/tcp", port), std::vector<std::string>{"0100007F"}) << port;
        EXPECT_TRUE(local_addresses("/proc/net/tcp6", port).empty()) << port;
    }
    EXPECT_EQ(local_addresses("/proc/net/udp", p.query), std::vector<std::string>{"0100007F"});
    EXPECT_TRUE(local_addresses("/proc/net/udp6", p.query).empty());
}

TEST_F(StackTest, LogsOneLinePerRequestAndNeverTheKeyOrToken)
{
    start_stack();
    (void)launcher_get("/PC-Update1.5/version_gta.txt?ts=42");
    auto service = client(stack().ports().service);
    (void)service->Post("/api/launcher/register", {{"X-Launcher-Key", std::string(stack_launcher_key)}},
                       R"({"ucp_name":"A","hwid":"B"})", "application/json");
    auto discord = client(stack().ports().discord);
    (void)discord->Post("/api/v10/channels/" + std::string(stack_channel_id) + "/messages",
                       {{"Authorization", "Bot " + std::string(stack_bot_token)}}, R"({"content":"x"})",
                       "application/json");
    // The query is sent last, so its log line can serve as the sign below that the log is ready.
    ASSERT_TRUE(send_datagram(stack().ports().query, query_header(stack().ports().query, 'i')));

    // Lines are written as requests end; give the last one a moment.
    std::string log;
    // Polls at most 50 times with 20 ms between, about one second, and stops once the game
    // server's line is there. If it never comes, the checks below fail and print the log.
    for (int i = 0; i < 50 && log.find("game-server") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = stack().log();
    }
    // The line breaks on both sides pin the whole line, so extra text in it would fail the test.
    // The game server's line is left open at its end, because the client's port changes.
    EXPECT_NE(log.find("\nupdate GET /PC-Update1.5/version_gta.txt?ts=42 200\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nlauncher-service POST /api/launcher/register 200\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\ndiscord POST /api/v10/channels/" + std::string(stack_channel_id) + "/messages 200\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\ngame-server query 'i' from 127.0.0.1:"), std::string::npos) << log;
    // Both secrets were sent in the requests above, so their absence shows that the headers are
    // not written out.
    EXPECT_EQ(log.find(stack_launcher_key), std::string::npos);
    EXPECT_EQ(log.find(stack_bot_token), std::string::npos);
}

TEST_F(StackTest, PublishMakesANewVersionWhileTheStackRuns)
{
    start_stack();
    // A second process publishes into the state folder of the running stack, which must then serve
    // the new files without a restart.
    const auto run = run_program(devstack_program(), {"publish", "--state", stack().state_dir().string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("published demo package version demo-2"), std::string::npos) << run.out;

    EXPECT_EQ(trim_unicode(launcher_get("/PC-Update1.5/version_gta.txt?ts=1")), "demo-2");
    // The new package carries the new version, so what gets installed differs too.
    const std::string package = launcher_get("/PC-Update1.5/gtasa.zip?ts=1");
    write_file(m_dir / "gtasa.zip", package);
    // Unpacked by the launcher's own code, so the published zip is also shown to be one it can
    // install.
    ASSERT_TRUE(extract_game_package(m_dir / "gtasa.zip", m_dir / "Game Files"));
    EXPECT_EQ(trim_unicode(read_file(m_dir / "Game Files" / "demo-version.txt")), "demo-2");

    const auto again = run_program(devstack_program(), {"publish", "--state", stack().state_dir().string()});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // Each publish counts up by one: demo-1 at the start, demo-2 above, demo-3 now.
    EXPECT_EQ(trim_unicode(launcher_get("/PC-Update1.5/version_gta.txt")), "demo-3");
}

// A launcher release: the stack's signed release names the launcher's files from then on, and
// serves them under the update path, as it serves an apt repository put in its state folder;
// nothing outside those folders can be asked for.
TEST_F(StackTest, PublishNamesALauncherAndServesItsFilesAndAnAptRepository)
{
    start_stack();
    // 300002 bytes, of which only the first two look like a Windows program; the rest is filler.
    const std::string installer = "MZ" + std::string(300'000, 'i');
    write_file(m_dir / "SolvaneRoleplayLauncher-0.1.1-setup.exe", installer);
    write_file(m_dir / "solvane-roleplay-launcher_0.1.1_amd64.deb", "!<arch>\ndeb");
    const auto run = run_program(devstack_program(),
        {"publish", "--state", stack().state_dir().string(), "--launcher-version", "0.1.1", "--launcher-windows",
            (m_dir / "SolvaneRoleplayLauncher-0.1.1-setup.exe").string(), "--launcher-debian",
            (m_dir / "solvane-roleplay-launcher_0.1.1_amd64.deb").string(), "--lowest-launcher-version", "0.1.0"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    const Json release = Json::parse(launcher_get("/PC-Update1.5/release.json?ts=1"));
    EXPECT_EQ(release["launcher"]["version"], "0.1.1");
    // The files were given by full path, but the release names them without the folder.
    EXPECT_EQ(release["launcher"]["windows"]["name"], "SolvaneRoleplayLauncher-0.1.1-setup.exe");
    EXPECT_EQ(release["launcher"]["windows"]["size"], installer.size());
    EXPECT_EQ(release["launcher"]["debian"]["lowest_version"], "0.1.0");
    EXPECT_EQ(launcher_get("/PC-Update1.5/SolvaneRoleplayLauncher-0.1.1-setup.exe?ts=1"), installer);

    // The next publication still names it.
    ASSERT_EQ(run_program(devstack_program(), {"publish", "--state", stack().state_dir().string()}).exit_code, 0);
    // That publish had no launcher options, so the version can only have been carried over from
    // the one before.
    EXPECT_EQ(Json::parse(launcher_get("/PC-Update1.5/release.json"))["launcher"]["version"], "0.1.1");

    // Written while the stack is running, so the file must be found at request time and not from a
    // list made at the start.
    write_file(stack().state_dir() / "apt" / "dists" / "stable" / "InRelease", "signed index");
    EXPECT_EQ(launcher_get("/apt/dists/stable/InRelease"), "signed index");
    // launcher_get expects a 200, so the refused paths are asked for through the plain client.
    auto https = client(stack().ports().update);
    for (const char* refused : {"/PC-Update1.5/../release.key", "/PC-Update1.5/release.key", "/apt/../release.key",
             "/apt/dists/../../release.key", "/apt/dists/stable/missing"}) {
        auto reply = https->Get(refused);
        ASSERT_TRUE(reply) << refused;
        EXPECT_EQ(reply->status, 404) << refused;
    }
}

TEST_F(StackTest, ARestartKeepsTheCertificatesAndPackage)
{
    start_stack();
    // Both files are read before the stop, to compare with what is there after the second start.
    const std::string ca = read_file(stack().ca_file());
    const std::string package = published(stack(), "gtasa.zip");
    EXPECT_EQ(stack().stop(), 0);
    // The file is gone after a clean stop, so its presence does not point to a stack that has
    // ended.
    EXPECT_FALSE(fs::exists(stack().state_dir() / "endpoints.json"));

    // Not start_stack, which would copy the prepared state in again; the comparisons below would
    // then say nothing about what the stack itself keeps.
    m_stack = std::make_unique<StackProcess>(m_dir / "state");
    EXPECT_EQ(read_file(stack().ca_file()), ca);
    EXPECT_EQ(published(stack(), "gtasa.zip"), package);
    EXPECT_EQ(stack().log().find("made"), std::string::npos) << stack().log();
    EXPECT_EQ(trim_unicode(launcher_get("/PC-Update1.5/version_gta.txt")), "demo-1");
}

TEST_F(StackTest, WithoutTheFontPackagesTheStackRefusesToStart)
{
    // Run directly, since the program is expected to exit. Port 0 lets the system choose a free
    // port, so a port in use cannot be the cause of the failure.
    const auto run = run_program(devstack_program(), {"--state", (m_dir / "state").string(), "--node-modules",
                                                      (m_dir / "no-node-modules").string(), "--update-port", "0",
                                                      "--service-port", "0", "--discord-port", "0", "--query-port", "0"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("@fortawesome/fontawesome-free is missing"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("npm ci"), std::string::npos) << run.err;
}

TEST_F(StackTest, APortInUseStopsTheStartWithAClearMessage)
{
    start_stack();
    TempFolder other;
    // The second stack has its own complete state, so the update port is the only thing it shares
    // with the first.
    copy_prepared_state(other / "state");
    const std::string taken = std::to_string(stack().ports().update);
    const auto run = run_program(devstack_program(),
                                 {"--state", (other / "state").string(), "--node-modules", node_modules_dir().string(),
                                  "--update-port", taken, "--service-port", "0", "--discord-port", "0", "--query-port", "0"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("cannot listen on 127.0.0.1:" + taken), std::string::npos) << run.err;
    // A start that failed must leave no endpoints behind, or a reader would take them for those of
    // a running stack.
    EXPECT_FALSE(fs::exists(other / "state" / "endpoints.json"));
}

} // namespace
} // namespace slv::test
