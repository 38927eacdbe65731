#include "alert/cheat_alert.h"

#include <iostream>
#include <string>

#include "core/json.h"
#include "net/http_client.h"

namespace slv {
namespace {

constexpr std::string_view alert_heading = "__**CLIENT ANTI CHEAT**__";
constexpr std::string_view failure_prefix = "Discord alert failed: ";
constexpr std::string_view redacted = "[token]";

// The client's error texts name hosts and causes, never headers; this keeps it so should a
// future libcurl or proxy message echo part of the request.
std::string without_token(std::string text, std::string_view token)
{
    if (token.empty()) {
        return text;
    }
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + redacted.size())) {
        text.replace(at, token.size(), redacted);
    }
    return text;
}

std::string messages_url(const DeploymentSettings& settings)
{
    return settings.discord_api_base + "/channels/" + settings.alert_channel_id + "/messages";
}

std::string message_body(std::string_view ucp, std::string_view hwid, std::string_view reason)
{
    const Json body{{"content", cheat_alert_text(ucp, hwid, reason)}};
    // Bytes that are not UTF-8 become U+FFFD rather than stopping the alert.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::string cheat_alert_text(std::string_view ucp, std::string_view hwid, std::string_view reason)
{
    std::string text(alert_heading);
    text += "\nUCP: ";
    text += ucp;
    text += "\nHWID: ";
    text += hwid;
    text += "\nCHEAT: ";
    text += reason;
    return text;
}

void send_cheat_alert(
    const DeploymentSettings& settings, std::string_view ucp, std::string_view hwid, std::string_view reason)
{
    send_cheat_alert(settings, ucp, hwid, reason, std::cerr);
}

void send_cheat_alert(const DeploymentSettings& settings, std::string_view ucp, std::string_view hwid,
    std::string_view reason, std::ostream& diagnostics)
{
    // The bot token goes to Discord and nowhere else: no redirect is followed, and only HTTPS.
    HttpClientOptions options;
    options.time_limit = cheat_alert_time_limit;
    options.time_limit_kind = TimeLimit::overall;
    options.user_agent = UserAgent::none;
    options.redirects = Redirects::refuse;
    auto client = make_http_client(settings, options);
    if (!client) {
        return;
    }
    const HttpHeaders headers{
        {"Authorization", "Bot " + settings.discord_bot_token}, {"Content-Type", "application/json"}};
    const auto reply = client->post(messages_url(settings), headers, message_body(ucp, hwid, reason));
    if (reply) {
        // Any reply, a refusal included, ends the attempt: nobody acts on it.
        return;
    }
    std::string line(failure_prefix);
    line += without_token(reply.error(), settings.discord_bot_token);
    line += " | UCP=";
    line += ucp;
    line += " HWID=";
    line += hwid;
    line += " CHEAT=";
    line += reason;
    line += '\n';
    // One write keeps the line whole when several threads fail at once.
    diagnostics.write(line.data(), static_cast<std::streamsize>(line.size()));
    diagnostics.flush();
}

CheatAlert cheat_alert_for(const DeploymentSettings& settings)
{
    return [&settings](std::string_view ucp, std::string_view hwid, std::string_view reason) {
        send_cheat_alert(settings, ucp, hwid, reason);
    };
}

} // namespace slv
