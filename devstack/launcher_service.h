// The launcher service's registration endpoint: checks X-Launcher-Key, reads the registration
// request and answers {"ok":true}, or refuses the UCP names the stack was told to refuse. Each
// registration that carried the right key is recorded in the state folder
// (registrations.jsonl, one {"ucp_name", "hwid", "ok"} object per line), so a person or a test
// can see who registered from which machine.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

namespace slv::devstack {

struct RegistrationRules {
    std::string path;         // for example /api/launcher/register
    std::string launcher_key; // the key a request must carry
    std::vector<std::string> refused_names;
    std::filesystem::path record_file;
};

// Refusal texts; the launcher shows them to the player as they are.
inline constexpr std::string_view refused_name_message = "This UCP account is not allowed to play on this server.";
inline constexpr std::string_view bad_request_message = "Bad registration request.";

void add_launcher_service_routes(httplib::Server& server, const RegistrationRules& rules);

} // namespace slv::devstack
