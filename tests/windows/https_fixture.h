// The run's HTTPS server as the Windows tests reach it: nginx started natively by CTest
// (https_server.sh) in the folder that SLV_WINDOWS_HTTPS_DIR names. The folder holds the port
// it listens on, its test CA, the files it serves under www/ and the logs of what reached it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/deployment_settings.h"
#include "core/json.h"

namespace slv::test {

// The server's folder; a test failure when the test was not started through CTest.
[[nodiscard]] std::filesystem::path https_server_dir();

// "localhost:PORT": by name, as Wine checks a certificate against DNS names only, never against
// IP addresses.
[[nodiscard]] std::string https_server_host();

// "https://localhost:PORT".
[[nodiscard]] std::string https_server_url();

// The run's test CA, for a deployment's extra CA file.
[[nodiscard]] std::string https_server_ca_file();

// Deployment settings whose update server is this one, its CA trusted as the extra CA.
[[nodiscard]] DeploymentSettings https_server_settings();

// The folder served as the update server's PC-Update1.5.
[[nodiscard]] std::filesystem::path https_update_files();

// The JSON lines of the server's log `name` (alerts.jsonl, registrations.jsonl). nginx logs a
// request once its reply is out, so a line may follow the reply by a moment: this reads again
// for up to five seconds until there are `at_least` lines.
[[nodiscard]] std::vector<Json> logged_json_lines(std::string_view name, std::size_t at_least = 0);

// The logged registrations whose body names the player `ucp`, waited for until there are
// `at_least` of them. Tests share the server and its log, so each uses names of its own.
[[nodiscard]] std::vector<Json> logged_registrations(std::string_view ucp, std::size_t at_least = 0);

} // namespace slv::test
