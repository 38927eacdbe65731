#include "alert/cheat_alert.h"

namespace slv {

void send_cheat_alert(const DeploymentSettings&, std::string_view, std::string_view, std::string_view) {}

CheatAlert cheat_alert_for(const DeploymentSettings& settings)
{
    return [&settings](std::string_view ucp, std::string_view hwid, std::string_view reason) {
        send_cheat_alert(settings, ucp, hwid, reason);
    };
}

} // namespace slv
