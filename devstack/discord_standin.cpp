/*
 * Answers POST and GET on one channel-messages path. Both handlers first run the same token and
 * channel check, then take the lock they share before touching the record file. POST appends a
 * message there and GET reads the file afresh, so messages from earlier runs are listed too and
 * none are kept in memory. The shared lock and id counter live as long as the handlers that hold
 * them.
 */
#include "devstack/discord_standin.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "devstack/https_service.h"
#include "platform/files.h"

namespace slv::devstack {

namespace {

// Discord's own replies for these cases, so the launcher meets what it would meet there.
constexpr const char* unauthorized_body = R"({"message": "401: Unauthorized", "code": 0})";
constexpr const char* unknown_channel_body = R"({"message": "Unknown Channel", "code": 10003})";
constexpr const char* empty_message_body = R"({"message": "Cannot send an empty message", "code": 50006})";

// The mutex guards both next_id and the record file. It is held through a shared_ptr because
// httplib stores handlers as copyable functions and a mutex cannot be copied.
struct Recorder {
    std::mutex mutex;
    std::uint64_t next_id = 0;
};

std::string utc_timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    // The offset is literal text, true only because gmtime_r gives UTC. The result is 25
    // characters, so it fits the buffer with its terminator.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
    return text;
}

// Routes are matched as regular expressions, so a path such as /api/v1.0 must become /api/v1\.0 or
// its dot would match any character.
std::string escape_regex(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

} // namespace

void add_discord_routes(httplib::Server& server, const DiscordRules& rules)
{
    auto recorder = std::make_shared<Recorder>();
    // Starting from the clock's milliseconds keeps ids rising across restarts without storing the
    // counter.
    recorder->next_id = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::string pattern = escape_regex(rules.api_path) + R"(/channels/([0-9]+)/messages)";

    // Token first, as Discord does: a wrong token never learns whether the channel exists.
    const auto check = [rules](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") != "Bot " + rules.bot_token) {
            reply_json(res, 401, unauthorized_body);
            return false;
        }
        if (req.matches[1].str() != rules.channel_id) {
            reply_json(res, 404, unknown_channel_body);
            return false;
        }
        return true;
    };

    server.Post(pattern, [rules, recorder, check](const httplib::Request& req, httplib::Response& res) {
        if (!check(req, res)) {
            return;
        }
        const Json body = Json::parse(req.body, nullptr, false);
        // The order matters: each test makes the next one valid, and indexing a const object by a
        // missing key is undefined.
        if (body.is_discarded() || !body.is_object() || !body.contains("content") || !body["content"].is_string() ||
            body["content"].get<std::string>().empty()) {
            reply_json(res, 400, empty_message_body);
            return;
        }
        Json message;
        {
            // Taking the id and appending under one lock keeps the file's lines in id order and
            // stops two posts from mixing their text.
            const std::lock_guard lock(recorder->mutex);
            message = Json{{"id", std::to_string(recorder->next_id++)},
                           {"type", 0},
                           {"channel_id", rules.channel_id},
                           {"content", body["content"]},
                           {"timestamp", utc_timestamp()}};
            std::ofstream out(rules.record_file, std::ios::binary | std::ios::app);
            out << message.dump() << '\n';
        }
        reply_json(res, 200, message.dump());
    });

    server.Get(pattern, [rules, recorder, check](const httplib::Request& req, httplib::Response& res) {
        if (!check(req, res)) {
            return;
        }
        // Newest first, as Discord lists them.
        Json list = Json::array();
        {
            const std::lock_guard lock(recorder->mutex);
            std::ifstream in(rules.record_file, std::ios::binary);
            std::string line;
            // A record file that does not exist yet ends the loop at once, and the reply is an
            // empty array.
            while (std::getline(in, line)) {
                Json message = Json::parse(line, nullptr, false);
                if (!message.is_discarded()) {
                    // Inserting at the front reverses the file: lines A, B, C are listed as C, B,
                    // A.
                    list.insert(list.begin(), std::move(message));
                }
            }
        }
        reply_json(res, 200, list.dump());
    });
}

} // namespace slv::devstack
