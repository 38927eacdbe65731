// The launcher's client against a real update server: Debian's nginx with TLS and HTTP/2 and the
// location rules from deploy/nginx/, as a community would run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

#include "install/package_update.h"
#include "install/zip_writer.h"
#include "net/http_client.h"
#include "status/samp_query.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/environment.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"
#include "tests/support/test_pki.h"
#include "tests/support/udp_responder.h"

namespace slv {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

// GoogleTest runs an environment's SetUp once before the first test, so proxy settings inherited
// from the shell are dropped before a client is made for the loopback server.
class ClearProxy : public ::testing::Environment {
public:
    void SetUp() override { test::clear_proxy_environment(); }
};
// The variable exists for its initializer, which registers the environment during static
// initialization, ahead of the test run. GoogleTest takes ownership of the raw pointer and deletes
// it, so nothing here may.
[[maybe_unused]] const auto* const proxy_cleared = ::testing::AddGlobalTestEnvironment(new ClearProxy);

class ProgressRecorder : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override
    {
        const std::lock_guard lock(m_mutex);
        // Other events are dropped without a check. The lock lets emit run on a different thread
        // from the test that calls progress().
        if (event == "gta_progress") {
            m_progress.push_back(payload.get<std::uint64_t>());
        }
    }
    std::vector<std::uint64_t> progress()
    {
        const std::lock_guard lock(m_mutex);
        return m_progress;
    }

private:
    std::mutex m_mutex;
    std::vector<std::uint64_t> m_progress;
};

class NginxUpdateServer : public ::testing::Test {
protected:
    // Files go below the same folder name that the request paths start with, so publishing
    // "gtasa.zip" makes it available as /PC-Update1.5/gtasa.zip.
    void publish(std::string_view file, std::string_view content)
    {
        test::write_file(nginx.root() / "PC-Update1.5" / file, content);
    }

    // Every request the server logged was made over HTTP/2. Stops the server first, so that the
    // log is complete.
    void expect_http2_only()
    {
        nginx.stop();
        const std::string log = nginx.access_log();
        // With an empty log the loop below would check nothing and pass, so at least one logged
        // request is required.
        EXPECT_FALSE(log.empty());
        std::size_t start = 0;
        while (start < log.size()) {
            const std::size_t end = log.find('\n', start);
            const std::string line = log.substr(start, end - start);
            EXPECT_TRUE(line.starts_with("HTTP/2.0 ")) << line;
            // A last line without a newline gives npos: substr then takes the rest of the log, and
            // start is set to the log's size to end the loop. Adding 1 to npos would wrap to 0 and
            // read the log again from the top.
            start = end == std::string::npos ? log.size() : end + 1;
        }
    }

    NginxServer nginx;
    // Built from nginx.host(), so it must stay declared after nginx; members are initialized in
    // declaration order.
    DeploymentSettings settings = test::test_deployment(nginx.host());
};

TEST_F(NginxUpdateServer, TextFilesArriveOverHttp2WithoutCaching)
{
    publish("version_gta.txt", "1.2\r\n");
    publish("modloader.txt", "123456");
    auto client = make_http_client(settings, 15);
    ASSERT_TRUE(client) << client.error();
    for (const auto& [file, content] :
        {std::pair{"version_gta.txt", "1.2\r\n"}, std::pair{"modloader.txt", "123456"}}) {
        auto reply = client->get(update_file_url(settings, file, 1234));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status(), 200);
        // The CRLF of the version file is expected back unchanged: the client delivers the body as
        // sent, and trimming is left to whoever reads the version.
        EXPECT_EQ(reply->text(), content);
    }
    expect_http2_only();
}

TEST_F(NginxUpdateServer, CachingFollowsTheKindOfFile)
{
    publish("version_gta.txt", "1.2\n");
    publish("ipdanport.txt", "127.0.0.1:7777\n");
    publish("gtasa.zip", "PK not really");
    publish("samp.dll", "MZ not really");
    // This client speaks HTTP/1.1, so the test looks at the response headers alone and does not
    // end with expect_http2_only().
    httplib::SSLClient https("127.0.0.1", nginx.port());
    https.set_ca_cert_path(test::test_pki().ca_file().string().c_str());
    struct Case {
        const char* path;
        const char* cache_control;
        const char* content_type;
    };
    // The published contents are plain text in all four files, so the expected types and cache
    // rules can come only from the request path, not from what the files hold.
    for (const Case& c : {Case{"/PC-Update1.5/version_gta.txt", "no-store", "text/plain; charset=utf-8"},
             Case{"/PC-Update1.5/ipdanport.txt", "no-store", "text/plain; charset=utf-8"},
             Case{"/PC-Update1.5/gtasa.zip", "public, max-age=3600, must-revalidate", "application/zip"},
             Case{"/PC-Update1.5/samp.dll", "no-cache", "application/octet-stream"}}) {
        const auto res = https.Get(c.path);
        ASSERT_TRUE(res) << c.path << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 200) << c.path;
        EXPECT_EQ(res->get_header_value("Cache-Control"), c.cache_control) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.path;
    }
    // The package can be revalidated; a text file cannot be.
    const auto package = https.Get("/PC-Update1.5/gtasa.zip");
    ASSERT_TRUE(package);
    // Sending back the ETag just received asks whether the package has changed; 304 answers that
    // it has not, without sending the body again.
    const auto again
        = https.Get("/PC-Update1.5/gtasa.zip", {{"If-None-Match", package->get_header_value("ETag")}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_FALSE(https.Get("/PC-Update1.5/version_gta.txt")->has_header("ETag"));
    EXPECT_EQ(https.Get("/elsewhere.txt")->status, 404);
}

TEST_F(NginxUpdateServer, ThePlayerCountReadsTheAddressFromIt)
{
    test::UdpResponder game_server(test::samp_server(12, 500));
    // The responder's port is known only once it exists, so the address file is written after it.
    // A result of 12 of 500 then shows that the address was fetched from nginx and queried.
    publish("ipdanport.txt", "127.0.0.1:" + std::to_string(game_server.port()) + "\n");
    EXPECT_EQ(get_samp_server_population(settings), (SampServerPopulation{12, 500}));
    expect_http2_only();
}

TEST_F(NginxUpdateServer, AFullPackageDownloadReportsProgressAndInstalls)
{
    // Large enough that the pull reads pause and resume the HTTP/2 stream many times.
    const std::string big = test::random_bytes(24 * 1024 * 1024, 5);
    publish("version_gta.txt", "2.0\n");
    publish("gtasa.zip", test::make_archive([&](ZipWriter& w) {
        // Stored without compression, so the archive is at least as large as these 24 MiB.
        test::must(w.add("gta_sa.exe", big, test::with_method(ZipMethod::stored)));
        test::must(w.add("data/handling.cfg", test::text_bytes(50'000, 12)));
    }));
    const auto package_size = fs::file_size(nginx.root() / "PC-Update1.5" / "gtasa.zip");

    test::TempFolder folder;
    LauncherFolders folders(folder / "launcher", folder / "appdata", folder / "tmp");
    fs::create_directories(folder / "launcher");
    ProgressRecorder window;
    GameFolderGate gate;
    const auto outcome = download_gta_sa(settings, folders, window, gate);
    // Two layers are checked: first that the update gave a result at all, then that this result is
    // a success and not an error text.
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome) << outcome->error();
    // Compared inside EXPECT_TRUE so that a mismatch does not print 24 MiB of bytes.
    EXPECT_TRUE(test::read_file(folder / "launcher" / "Game Files" / "gta_sa.exe") == big);

    const auto progress = window.progress();
    // One event is expected for each piece of up to 8192 bytes, the last one possibly shorter,
    // hence the rounding up: 20,000 bytes would give 3.
    EXPECT_EQ(progress.size(), (package_size + 8191) / 8192);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100u);
    expect_http2_only();
}

TEST_F(NginxUpdateServer, ABodyCutMidwayIsAReadFailure)
{
    // Far more than the single 8 KiB read made before the server is killed, so most of the body is
    // still outstanding at that moment.
    publish("gtasa.zip", test::random_bytes(64 * 1024 * 1024, 9));
    auto client = make_http_client(settings, 15);
    ASSERT_TRUE(client) << client.error();
    auto reply = client->get(update_file_url(settings, "gtasa.zip"));
    ASSERT_TRUE(reply) << reply.error();
    std::vector<char> buffer(8192);
    auto first = reply->read(buffer);
    ASSERT_TRUE(first && *first > 0);
    nginx.kill();
    std::uint64_t total = *first;
    // Bytes that had already arrived may still be handed out after the kill, so further non-empty
    // reads are accepted. The loop must end with an error; a count of 0 would mean a normal end of
    // the body and would let a truncated package pass as whole.
    for (;;) {
        auto count = reply->read(buffer);
        if (!count) {
            break;
        }
        ASSERT_NE(*count, 0u) << "the cut body ended as if whole after " << total << " bytes";
        total += *count;
    }
    EXPECT_LT(total, 64u * 1024 * 1024);
}

} // namespace
} // namespace slv
