// Registration over WinHTTP against the launcher service played by the run's nginx
// (https_server.sh): it logs what reaches its registration address as JSON lines and gives
// fixed replies under /register-replies/.
#include "launch/registration.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "tests/windows/https_fixture.h"

namespace slv {
namespace {

DeploymentSettings registration_settings(const std::string& path = "/api/launcher/register")
{
    DeploymentSettings settings;
    settings.extra_ca_file = test::https_server_ca_file();
    settings.register_endpoint = test::https_server_url() + path;
    settings.launcher_key = "test-launcher-key";
    return settings;
}

// The prefix's machine GUID as the registry holds it, without its hyphens: what the service must
// receive, read here without the launcher's own reader.
std::string stored_machine_guid_digits()
{
    wchar_t value[128] = {};
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", RRF_RT_REG_SZ,
            nullptr, value, &size)
        != ERROR_SUCCESS) {
        return "(no MachineGuid)";
    }
    std::string digits;
    for (const wchar_t* c = value; *c != L'\0'; ++c) {
        if (*c != L'-') {
            digits += static_cast<char>(*c);
        }
    }
    return digits;
}

std::string outcome(const Result<void>& result)
{
    return result ? "ok" : result.error();
}

TEST(WinHttpRegistration, SendsTheNameTheHwidAndTheKey)
{
    ASSERT_EQ(outcome(register_launcher(registration_settings(), "Ali \"*_Baba_*\"")), "ok");

    // The name as the JSON body spells it.
    const auto requests = test::logged_registrations(R"(Ali \"*_Baba_*\")", 1);
    ASSERT_EQ(requests.size(), 1U);
    const Json& request = requests.back();
    EXPECT_EQ(request["body"], R"({"ucp_name":"Ali \"*_Baba_*\"","hwid":")" + stored_machine_guid_digits() + "\"}");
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
    EXPECT_TRUE(test::logged_registrations("moved").empty());
}

} // namespace
} // namespace slv
