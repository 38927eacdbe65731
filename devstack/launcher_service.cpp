/*
 * Adds one POST route that tests the key, then the body's shape, then the name, and answers at the
 * first test that fails. Requests that pass the first two tests are recorded before the reply,
 * whether accepted or refused. The handler's copies share one mutex for the record file.
 */
#include "devstack/launcher_service.h"

#include <algorithm>
#include <fstream>

#include "core/json.h"
#include "core/text.h"
#include "devstack/https_service.h"

namespace slv::devstack {

void add_launcher_service_routes(httplib::Server& server, const RegistrationRules& rules)
{
    // Requests are answered on several threads; one record line at a time.
    auto record_mutex = std::make_shared<std::mutex>();
    const auto record = [rules, record_mutex](const std::string& name, const std::string& hwid, bool ok) {
        const std::lock_guard lock(*record_mutex);
        // Opening and closing the file on each call means the line is flushed before the lock is
        // released.
        std::ofstream out(rules.record_file, std::ios::binary | std::ios::app);
        out << Json{{"ucp_name", name}, {"hwid", hwid}, {"ok", ok}}.dump() << '\n';
    };
    server.Post(rules.path, [rules, record](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header("X-Launcher-Key") || req.get_header_value("X-Launcher-Key") != rules.launcher_key) {
            // No text of our own: the launcher tells the player the server is down.
            reply_json(res, 403, R"({"ok":false})");
            return;
        }
        const Json request = Json::parse(req.body, nullptr, false);
        // Each test guards the one after it. Only the types matter here: empty strings pass.
        if (request.is_discarded() || !request.is_object() || !request.contains("ucp_name") ||
            !request["ucp_name"].is_string() || !request.contains("hwid") || !request["hwid"].is_string()) {
            reply_json(res, 400, Json{{"ok", false}, {"error", bad_request_message}}.dump());
            return;
        }
        const auto name = request["ucp_name"].get<std::string>();
        // An empty list refuses nobody, as any_of is then false.
        const bool refused = std::any_of(rules.refused_names.begin(), rules.refused_names.end(),
                                         [&](const std::string& r) { return equals_ignoring_ascii_case(r, name); });
        // Recording before the refusal is answered keeps refused attempts in the file, with ok
        // false.
        record(name, request["hwid"].get<std::string>(), !refused);
        if (refused) {
            reply_json(res, 403, Json{{"ok", false}, {"error", refused_name_message}}.dump());
            return;
        }
        reply_json(res, 200, R"({"ok":true})");
    });
}

} // namespace slv::devstack
