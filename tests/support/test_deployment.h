// Deployment settings for tests: the update server (and the launcher service) on a fixture
// server, trusted through the run's test CA, and harmless made-up values for everything else.
#pragma once

#include <string_view>

#include "core/deployment_settings.h"
#include "tests/support/test_pki.h"

namespace slv::test {

// `update_host` is "127.0.0.1:<port>" of an HttpsTestServer or RawTlsServer; the registration
// endpoint is "https://" + update_host + "/api/launcher/register" and `extra_ca_file` is the
// PKI's CA certificate.
[[nodiscard]] DeploymentSettings test_deployment(std::string_view update_host, const TestPki& pki = test_pki());

} // namespace slv::test
