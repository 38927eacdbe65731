// The alert channel: one message to the community's Discord alert channel when the launcher
// catches a cheat. Best effort: the caller waits for the attempt and carries on whatever happens.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/deployment_settings.h"

namespace slv {

// The whole attempt, from the connection to the reply, stays within this.
inline constexpr std::chrono::seconds cheat_alert_time_limit{8};

// Posts "__**CLIENT ANTI CHEAT**__", "UCP: ", "HWID: " and "CHEAT: " lines to the alert channel as
// the deployment's bot, within 8 seconds. A request that gets no reply leaves one "Discord alert
// failed: " line on standard error; nothing else is reported anywhere. Any thread, no shared state.
void send_cheat_alert(
    const DeploymentSettings& settings, std::string_view ucp, std::string_view hwid, std::string_view reason);

// The same, with the failure line written to `diagnostics`.
void send_cheat_alert(const DeploymentSettings& settings, std::string_view ucp, std::string_view hwid,
    std::string_view reason, std::ostream& diagnostics);

// The message's four lines, joined by line feeds; the values are inserted unchanged.
[[nodiscard]] std::string cheat_alert_text(
    std::string_view ucp, std::string_view hwid, std::string_view reason);

// How the layers below the alert channel's users send an alert: send_cheat_alert bound to the
// deployment in the product, a recorder in tests. Called from any thread.
using CheatAlert = std::function<void(std::string_view ucp, std::string_view hwid, std::string_view reason)>;

// send_cheat_alert bound to `settings`, which must outlive the returned function.
[[nodiscard]] CheatAlert cheat_alert_for(const DeploymentSettings& settings);

} // namespace slv
