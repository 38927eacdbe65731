// Registration of every launch with the community's launcher service: which account plays from
// which machine. The service may refuse, and its refusal text reaches the player unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/deployment_settings.h"
#include "core/result.h"

namespace slv {

inline constexpr std::string_view server_down_message = "Server is Down.";
inline constexpr std::string_view connection_server_down_message
    = "Connection Server is down. Please try again later.";

// The service's reply: `ok`, and `error` when it is a string.
struct LauncherRegisterResponse {
    bool ok = false;
    std::optional<std::string> error;
};

// Reads one JSON object with a boolean `ok` and an optional string-or-null `error`; other members
// are ignored. std::nullopt for anything else: another type, a member given twice, a wrong type,
// text after the object.
[[nodiscard]] std::optional<LauncherRegisterResponse> parse_register_response(std::string_view body);

// The compact request body {"ucp_name":...,"hwid":...}.
[[nodiscard]] std::string register_request_body(std::string_view ucp, std::string_view hwid);

// Posts the trimmed UCP name and this machine's HWID to the registration endpoint with the
// launcher key (12 s). Success, or the text for the player. Any thread; no shared state.
[[nodiscard]] Result<void> register_launcher(const DeploymentSettings& settings, std::string_view ucp);

} // namespace slv
