/*
 * Fills one settings object from a host and a PKI, with fixed values elsewhere, and does no
 * network or file work itself.
 */
#include "tests/support/test_deployment.h"

#include <string>

namespace slv::test {

DeploymentSettings test_deployment(std::string_view update_host, const TestPki& pki)
{
    DeploymentSettings settings;
    settings.update_host = std::string(update_host);
    // Built from the field set just above, so that assignment must come first.
    settings.register_endpoint = "https://" + settings.update_host + "/api/launcher/register";
    settings.launcher_key = "test-launcher-key";
    settings.discord_bot_token = "test-bot-token";
    settings.alert_channel_id = "100000000000000001";
    settings.discord_api_base = "https://127.0.0.1:9/api/v10";
    settings.client_argument = "test-argument";
    settings.extra_ca_file = pki.ca_file().string();
    return settings;
}

} // namespace slv::test
