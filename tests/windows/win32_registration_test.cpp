// Registration over WinHTTP against the launcher service played by the run's nginx
// (https_server.sh): it logs what reaches its registration address as JSON lines and gives
// fixed replies under /register-replies/.
#include "launch/registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "core/json.h"
#include "launch/machine_identity.h"
#include "platform/files.h"

namespace slv {
namespace {

namespace fs = std::filesystem;

fs::path server_dir()
{
    const char* dir = std::getenv("SLV_WINDOWS_HTTPS_DIR");
    if (dir == nullptr) {
        ADD_FAILURE() << "SLV_WINDOWS_HTTPS_DIR is not set; run the tests through CTest";
        return {};
    }
    return fs::u8path(dir);
}

std::string base_url()
{
    std::string port = platform::read_file(server_dir() / "port").value_or("0");
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) {
        port.pop_back();
    }
    // By name: Wine checks a certificate against DNS names only.
    return "https://localhost:" + port;
}

DeploymentSettings registration_settings(const std::string& path = "/api/launcher/register")
{
    DeploymentSettings settings;
    settings.extra_ca_file = (server_dir() / "ca.pem").string();
    settings.register_endpoint = base_url() + path;
    settings.launcher_key = "test-launcher-key";
    return settings;
}

// The logged registrations of the player `ucp`; each test uses its own names, as the tests
// share the server.
std::vector<Json> logged_registrations(std::string_view ucp)
{
    std::vector<Json> requests;
    std::istringstream log(platform::read_file(server_dir() / "registrations.jsonl").value_or(""));
    const std::string name = R"("ucp_name":")" + std::string(ucp) + '"';
    for (std::string line; std::getline(log, line);) {
        Json request = Json::parse(line);
        if (request["body"].get<std::string>().find(name) != std::string::npos) {
            requests.push_back(std::move(request));
        }
    }
    return requests;
}

std::string outcome(const Result<void>& result)
{
    return result ? "ok" : result.error();
}

TEST(WinHttpRegistration, SendsTheNameTheHwidAndTheKey)
{
    ASSERT_EQ(outcome(register_launcher(registration_settings(), "Ali \"*_Baba_*\"")), "ok");

    // nginx logs a request once its reply is out, so the line may follow the reply by a moment.
    const std::string logged_name = R"(Ali \"*_Baba_*\")"; // as the JSON body spells it
    auto requests = logged_registrations(logged_name);
    for (int attempt = 0; attempt < 200 && requests.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        requests = logged_registrations(logged_name);
    }
    ASSERT_EQ(requests.size(), 1U);
    const Json& request = requests.back();
    EXPECT_EQ(request["body"], R"({"ucp_name":"Ali \"*_Baba_*\"","hwid":")" + read_machine_hwid().value() + "\"}");
    EXPECT_EQ(request["key"], "test-launcher-key");
    EXPECT_EQ(request["type"], "application/json");
    EXPECT_EQ(request["agent"], "SolvaneRoleplayLauncher/1.0");
}

TEST(WinHttpRegistration, RepliesAndWhatThePlayerReads)
{
    struct Case {
        const char* reply;
        std::string_view outcome;
    };
    const Case cases[] = {
        {"ok-despite-500", "ok"},
        {"refused-403", server_down_message},
        {"suspended", "  Akaun anda digantung.  "},
        {"not-found", connection_server_down_message},
        {"trailing", connection_server_down_message},
        // A redirect is not followed, so the key never reaches the address it names.
        {"moved", connection_server_down_message},
    };
    for (const auto& c : cases) {
        // The reply's name as the player's, to tell this test's requests from the others'.
        EXPECT_EQ(
            outcome(register_launcher(registration_settings(std::string("/register-replies/") + c.reply), c.reply)),
            c.outcome)
            << c.reply;
    }
    EXPECT_TRUE(logged_registrations("moved").empty());
}

} // namespace
} // namespace slv
