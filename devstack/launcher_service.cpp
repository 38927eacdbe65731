#include "devstack/launcher_service.h"

#include <algorithm>

#include "core/json.h"
#include "core/text.h"
#include "devstack/https_service.h"

namespace slv::devstack {

void add_launcher_service_routes(httplib::Server& server, const RegistrationRules& rules)
{
    server.Post(rules.path, [rules](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header("X-Launcher-Key") || req.get_header_value("X-Launcher-Key") != rules.launcher_key) {
            // No text of our own: the launcher tells the player the server is down.
            reply_json(res, 403, R"({"ok":false})");
            return;
        }
        const Json request = Json::parse(req.body, nullptr, false);
        if (request.is_discarded() || !request.is_object() || !request.contains("ucp_name") ||
            !request["ucp_name"].is_string() || !request.contains("hwid") || !request["hwid"].is_string()) {
            reply_json(res, 400, Json{{"ok", false}, {"error", bad_request_message}}.dump());
            return;
        }
        const auto name = request["ucp_name"].get<std::string>();
        const bool refused = std::any_of(rules.refused_names.begin(), rules.refused_names.end(),
                                         [&](const std::string& r) { return equals_ignoring_ascii_case(r, name); });
        if (refused) {
            reply_json(res, 403, Json{{"ok", false}, {"error", refused_name_message}}.dump());
            return;
        }
        reply_json(res, 200, R"({"ok":true})");
    });
}

} // namespace slv::devstack
