/*
 * Announces a launch to the launcher service and turns the outcome into success or a text for the
 * player. register_launcher checks the settings, reads the HWID, posts the JSON and passes the
 * reply to the strict parser. Settings and HWID come first, so nothing is sent when either is
 * lacking. Nothing is kept between calls.
 */
#include "launch/registration.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "launch/machine_identity.h"
#include "net/http_client.h"

namespace slv {

namespace {

// Used with the default per-wait kind of limit, so it bounds a single wait and not the whole
// exchange.
constexpr std::chrono::seconds registration_time_limit{12};
constexpr long forbidden_status = 403;

bool is_redirect(long status)
{
    return status >= 300 && status <= 399;
}

} // namespace

std::optional<LauncherRegisterResponse> parse_register_response(std::string_view body)
{
    using nlohmann::json;
    // nlohmann keeps the last of two equal keys; a reply that names a member twice is ambiguous,
    // so the parser's callback watches every object's keys.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    // The innermost open object owns the last set, so equal names clash only within one object:
    // {"ok":true,"x":{"ok":1}} passes, {"ok":true,"ok":false} sets the flag.
    const json::parser_callback_t watch_keys = [&](int, json::parse_event_t event, json& value) {
        switch (event) {
        case json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty()) {
                open_objects.pop_back();
            }
            break;
        case json::parse_event_t::key:
            if (!open_objects.empty() && value.is_string()
                && !open_objects.back().insert(value.get<std::string>()).second) {
                duplicate = true;
            }
            break;
        default:
            break;
        }
        // Returning false would drop the value from the parsed result.
        return true;
    };
    // With exceptions off, malformed text comes back as a discarded value, which the next test
    // catches.
    const json parsed = json::parse(body.begin(), body.end(), watch_keys, /*allow_exceptions=*/false);
    if (duplicate || parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    const auto ok = parsed.find("ok");
    if (ok == parsed.end() || !ok->is_boolean()) {
        return std::nullopt;
    }
    LauncherRegisterResponse response{ok->get<bool>(), std::nullopt};
    if (const auto error = parsed.find("error"); error != parsed.end() && !error->is_null()) {
        if (!error->is_string()) {
            return std::nullopt;
        }
        response.error = error->get<std::string>();
    }
    return response;
}

// ordered_json keeps insertion order, so ucp_name comes first. An indent of -1 gives one line
// without spaces, and false leaves non-ASCII characters as UTF-8.
std::string register_request_body(std::string_view ucp, std::string_view hwid)
{
    nlohmann::ordered_json body;
    body["ucp_name"] = std::string(ucp);
    body["hwid"] = std::string(hwid);
    // Replacement instead of an exception for a name that is not valid UTF-8.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> register_launcher(const DeploymentSettings& settings, std::string_view ucp)
{
    const std::string_view endpoint = trim_unicode(settings.register_endpoint);
    const std::string_view key = trim_unicode(settings.launcher_key);
    if (endpoint.empty() || key.empty()) {
        return fail(std::string(server_down_message));
    }
    auto hwid = read_machine_hwid();
    if (!hwid) {
        return fail(hwid.error());
    }
    // The request carries the launcher key, which must never travel to another host: a redirect
    // is not followed but answered like a failed request.
    HttpClientOptions options;
    options.time_limit = registration_time_limit;
    options.redirects = Redirects::refuse;
    auto client = make_http_client(settings, options);
    if (!client) {
        return fail(client.error());
    }
    const HttpHeaders headers{{"X-Launcher-Key", std::string(key)}};
    auto reply = client->post(endpoint, headers, register_request_body(ucp, *hwid));
    if (!reply) {
        return fail(std::string(connection_server_down_message));
    }
    const long status = reply->status();
    if (is_redirect(status)) {
        return fail(std::string(connection_server_down_message));
    }
    auto body = reply->text();
    if (!body) {
        return fail(std::string(connection_server_down_message));
    }
    const std::string_view trimmed = trim_unicode(*body);
    // Turns away an HTML error page or a bare value before parsing.
    if (trimmed.empty() || trimmed.front() != '{') {
        return fail(std::string(connection_server_down_message));
    }
    const auto response = parse_register_response(trimmed);
    if (!response) {
        return fail(std::string(connection_server_down_message));
    }
    // The JSON decides, not the status: a reply with status 500 and {"ok":true} counts as success.
    if (response->ok) {
        return {};
    }
    // Trimming serves only to detect a blank text; the refusal is passed on as received.
    if (response->error && !trim_unicode(*response->error).empty()) {
        return fail(*response->error);
    }
    // A refusal without a usable reason is told apart by status: 403 gives the one message, any
    // other the general one.
    return fail(
        std::string(status == forbidden_status ? server_down_message : connection_server_down_message));
}

} // namespace slv
