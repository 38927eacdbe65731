// Registration with the launcher service at an HTTPS test server, and the HWID it carries.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "core/json.h"
#include "launch/machine_identity.h"
#include "launch/registration.h"
#include "tests/launch/launch_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_deployment.h"

namespace slv::test {
namespace {

// Expected when the reply is not the JSON object the launcher understands, or when it refuses
// without a usable error text under a status other than 403.
constexpr const char* connection_down = "Connection Server is down. Please try again later.";
// Expected when a 403 carries valid JSON that refuses without a usable error text, and when the
// key or endpoint is blank.
constexpr const char* server_down = "Server is Down.";

TEST(MachineIdentity, WhiteSpaceAndHyphensGoLetterCaseStays)
{
    struct Case {
        const char* stored;
        const char* hwid;
    };
    // White space here includes the no-break, em and ideographic spaces, not just the ASCII ones,
    // and it goes from the middle as well as the ends. Text made of nothing else gives an empty
    // HWID.
    const Case cases[] = {
        {"3D1219C7-c4c5-404a-AA1F-6d2a48adfda4 ", "3D1219C7c4c5404aAA1F6d2a48adfda4"},
        {"3D1219C7c4c5404aAA1F6d2a48adfda4", "3D1219C7c4c5404aAA1F6d2a48adfda4"},
        {"\n\u00a0ab-cd\u2003ef\u3000\r\n", "abcdef"},
        {"  \t ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derive_hwid(c.stored), c.hwid) << c.stored;
    }
}

// The machine's identity as the system stores it: one line of 32 hexadecimal digits.
std::string system_machine_id()
{
    // getline() drops the line end. A file that cannot be opened leaves the string empty, which
    // the length check in the test below reports.
    std::ifstream in("/etc/machine-id");
    std::string stored;
    std::getline(in, stored);
    return stored;
}

TEST(MachineIdentity, LinuxReadsTheSystemsMachineId)
{
    const std::string stored = system_machine_id();
    // Checked first so that an unsuitable machine is named as the cause. Hexadecimal digits
    // contain nothing that derive_hwid() removes, so the stored text itself is the expected HWID.
    ASSERT_EQ(stored.size(), 32U) << "this machine has no /etc/machine-id of 32 digits";
    EXPECT_EQ(read_machine_hwid(), Result<std::string>(stored));
}

// One route answers with whatever the members hold at that moment, read under m_mutex because the
// handler runs on a server thread. The body starts empty, so a test that wants a successful reply
// calls answer() first.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_proxy_environment();
        m_server.routes().Post(
            "/api/launcher/register", [this](const httplib::Request&, httplib::Response& res) {
                const std::lock_guard lock(m_mutex);
                res.status = m_status;
                res.set_content(m_body, m_content_type);
                if (!m_location.empty()) {
                    res.set_header("Location", m_location);
                }
            });
        m_server.start();
        m_settings = test_deployment(m_server.host());
    }

    // m_location is left alone, so the redirect test can set it once and then change just the
    // status.
    void answer(int status, std::string body, std::string content_type = "application/json")
    {
        const std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
        m_content_type = std::move(content_type);
    }

    HttpsTestServer m_server;
    DeploymentSettings m_settings;
    std::mutex m_mutex;
    int m_status = 200;
    std::string m_body;
    std::string m_content_type;
    std::string m_location;
};

TEST_F(RegistrationTest, RepliesAndWhatThePlayerReads)
{
    struct Case {
        int status;
        const char* body;
        const char* outcome; // "ok" or the failure text
    };
    // A boolean true in "ok" wins over the status, even 500. Otherwise a non-blank error string is
    // shown exactly as sent, spaces included. A blank, null or absent error falls back to a fixed
    // text, chosen by whether the status is 403. Doubled keys, trailing text, an array around the
    // object or "true" as a string make the reply unusable.
    const Case cases[] = {
        {200, R"({"ok":true})", "ok"},
        {500, R"({"ok":true,"error":"ignored"})", "ok"},
        {200, R"({"ok":true,"queue":3})", "ok"},
        {200, " \r\n\t{\"ok\":true}\n", "ok"},
        {200, "{}", connection_down},
        {403, R"({"ok":false,"error":"  "})", server_down},
        {200, R"({"ok":false,"error":"  "})", connection_down},
        {403, R"({"ok":false,"error":null})", server_down},
        {404, R"({"ok":false})", connection_down},
        {200, R"({"ok":false,"error":"  Akaun anda digantung.  "})", "  Akaun anda digantung.  "},
        {403, "Forbidden", connection_down},
        {200, R"([{"ok":true}])", connection_down},
        {200, R"({"ok":false,"ok":true})", connection_down},
        {200, R"({"ok":true} trailing)", connection_down},
        {200, R"({"ok":true}{"ok":true})", connection_down},
        {200, R"({"ok":"true"})", connection_down},
        {200, R"({"ok":false,"error":5})", connection_down},
        {200, R"({"ok":tru)", connection_down},
        {200, "", connection_down},
    };
    for (const auto& c : cases) {
        answer(c.status, c.body);
        EXPECT_EQ(outcome(register_launcher(m_settings, "Ali")), c.outcome) << c.status << " " << c.body;
    }
}

TEST_F(RegistrationTest, SendsTheNameTheHwidAndTheKey)
{
    answer(200, R"({"ok":true})");
    // The quotation marks in the name show that it is escaped when it is put into the JSON body.
    ASSERT_TRUE(register_launcher(m_settings, "Ali \"*_Baba_*\""));
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/launcher/register");
    // The body is compared byte for byte, which fixes the field order and the lack of spaces. The
    // HWID is read straight from the system file, independently of the launcher's own reader.
    EXPECT_EQ(
        requests[0].body, R"({"ucp_name":"Ali \"*_Baba_*\"","hwid":")" + system_machine_id() + "\"}");
    EXPECT_EQ(requests[0].headers.find("X-Launcher-Key")->second, "test-launcher-key");
    EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(requests[0].headers.find("User-Agent")->second, "SolvaneRoleplayLauncher/1.0");
}

TEST_F(RegistrationTest, AnEmptyEndpointOrKeyIsRefusedWithoutAnyRequest)
{
    // The member pointer lets one loop blank each field in turn. The settings are copied afresh
    // each round, so the other field is still valid and the refusal can come from the blank one
    // alone.
    for (auto DeploymentSettings::*field :
        {&DeploymentSettings::launcher_key, &DeploymentSettings::register_endpoint}) {
        DeploymentSettings settings = m_settings;
        settings.*field = " \t ";
        EXPECT_EQ(outcome(register_launcher(settings, "Ali")), server_down);
    }
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(RegistrationTest, ARedirectIsNotFollowedAndTheKeyStaysHome)
{
    HttpsTestServer elsewhere;
    // This server would accept a POST to any path, so a redirect that was followed with its method
    // kept would show up as "ok".
    elsewhere.routes().Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true})", "application/json");
    });
    elsewhere.start();
    {
        const std::lock_guard lock(m_mutex);
        m_location = elsewhere.url("/api/launcher/register");
    }
    for (const int status : {301, 302, 307, 308}) {
        // The redirect's own body says ok, which was enough with status 500 in the reply table, so
        // these statuses must be refused in their own right.
        answer(status, R"({"ok":true})");
        EXPECT_EQ(outcome(register_launcher(m_settings, "Ali")), connection_down) << status;
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

} // namespace
} // namespace slv::test
