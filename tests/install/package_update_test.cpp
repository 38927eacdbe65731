/*
 * Runs download_gta_sa against local HTTPS servers and checks its reply text, the files it leaves
 * on disk and the progress it reports. The fixture lays out launcher and appdata folders under a
 * temporary root; a test typically stages an old installation, sets the server's routes, starts
 * it, calls update() and then checks for either the new installation or the untouched old one.
 * Failure cases cover broken connections, damaged archives, an unwritable version file and a swap
 * cut off halfway. The tests that go through the command dispatcher add worker threads, so what
 * they share with callbacks and server handlers is guarded by a lock or handed over through a
 * promise.
 */
#include "install/package_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>

#include "app/launcher_commands.h"
#include "core/text.h"
#include "install/zip_writer.h"
#include "net/http_client.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/https_test_server.h"
#include "tests/support/loopback.h"
#include "tests/support/raw_tls_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"

namespace slv {
namespace {

using test::HttpsTestServer;
using test::make_archive;
using test::must;
using test::RawTlsConnection;
using test::RawTlsServer;
using test::test_deployment;

// Routes are matched on the path alone. The "?ts=" stamp that the client appends shows up in a
// request's target, not in its path.
constexpr const char* version_path = "/PC-Update1.5/version_gta.txt";
constexpr const char* package_path = "/PC-Update1.5/gtasa.zip";

// Records what reaches "the page". Events may come from a worker thread.
class RecordingWindow : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override
    {
        std::lock_guard lock(m_mutex);
        // The event name arrives as a view, so it is copied into a string that lives as long as
        // the recorder.
        m_events.emplace_back(std::string(event), payload);
    }

    // Besides returning the values, this checks that no event other than "gta_progress" was
    // recorded and that each payload is an unsigned number. A test that calls it makes those
    // checks too.
    std::vector<std::uint64_t> progress()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::uint64_t> values;
        for (const auto& [event, payload] : m_events) {
            EXPECT_EQ(event, "gta_progress");
            EXPECT_TRUE(payload.is_number_unsigned()) << payload.dump();
            values.push_back(payload.get<std::uint64_t>());
        }
        return values;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_events;
};

// Covers a stored entry, an entry added with the default method and an explicit directory. The
// sizes and the seed 12 are repeated in expect_new_installation, which regenerates the text to
// compare it, so both must change together.
std::string demo_package()
{
    return make_archive([](ZipWriter& w) {
        must(w.add("gta_sa.exe", test::random_bytes(30'000, 11), test::with_method(ZipMethod::stored)));
        must(w.add("data/handling.cfg", test::text_bytes(50'000, 12)));
        must(w.add_directory("modloader/"));
    });
}

// A package of exactly `size` bytes: one stored entry whose content fills the rest.
std::string package_of_size(std::size_t size)
{
    auto build = [](std::size_t content) {
        return make_archive([&](ZipWriter& w) {
            must(w.add("a.bin", std::string(content, 'a'), test::with_method(ZipMethod::stored)));
        });
    };
    // An archive with an empty entry measures the headers alone. Stored content adds one byte per
    // byte, so filling in size minus overhead lands exactly on size. A size below the overhead
    // would wrap the unsigned subtraction.
    const std::size_t overhead = build(0).size();
    return build(size - overhead);
}

class PackageUpdateTest : public ::testing::Test {
protected:
    PackageUpdateTest() { fs::create_directories(launcher); }

    // The paths below are built from root and launcher, so the declaration order matters: each
    // member must come after the ones its initializer reads.
    test::TempFolder root;
    fs::path launcher = root / "launcher";
    LauncherFolders folders{launcher, root / "appdata", root / "tmp"};
    fs::path game = launcher / "Game Files";
    // Kept under appdata, outside the game folder, so removing the game folder leaves the recorded
    // version in place and the tests can vary the two separately.
    fs::path version_file = root / "appdata" / "SolvaneRoleplayLauncher" / "gta_installed_version.cfg";
    fs::path download_file = launcher / "gtasa.zip";
    RecordingWindow window;
    GameFolderGate gate;
    std::string package = demo_package();

    // An existing installation: a game folder with one file, and the version it was installed as.
    void install_old(std::string_view version)
    {
        // The package has no file of this name, so the marker tells the old folder from the new
        // one. It is written into whatever folder exists; nothing is cleared first.
        test::write_file(game / "old-marker.txt", "the old installation");
        test::write_file(version_file, version);
    }

    bool old_installation_intact() const { return fs::exists(game / "old-marker.txt"); }

    // Flattens the two layers of the outcome. An update that ends without a result is recorded as
    // a test failure and turned into an error, so callers need to check one Result only.
    Result<std::string> update(const DeploymentSettings& settings)
    {
        auto outcome = download_gta_sa(settings, folders, window, gate);
        if (!outcome) {
            ADD_FAILURE() << "the update ended without a result";
            return fail("no result");
        }
        return *outcome;
    }

    void expect_new_installation(std::string_view version)
    {
        // The marker must be gone: the new folder replaces the old one and is not unpacked on top
        // of it.
        EXPECT_FALSE(fs::exists(game / "old-marker.txt"));
        EXPECT_EQ(fs::file_size(game / "gta_sa.exe"), 30'000u);
        EXPECT_TRUE(test::read_file(game / "data" / "handling.cfg") == test::text_bytes(50'000, 12));
        EXPECT_TRUE(fs::is_directory(game / "modloader"));
        // The caller passes the version as it should be stored, which is the published text after
        // trimming: "1.2\r\n" on the server becomes "1.2" here.
        EXPECT_EQ(test::read_file(version_file), version);
        EXPECT_FALSE(fs::exists(download_file));
    }
};

TEST_F(PackageUpdateTest, InstallsWhenThereIsNoGameFolder)
{
    HttpsTestServer server;
    server.serve(version_path, "1.2\r\n");
    server.serve(package_path, package, "application/zip");
    server.start();
    // Taken before the update starts, so the stamp in the request cannot be lower. The upper bound
    // below leaves 5 units for a slow run.
    const auto before = cache_bust_stamp().value();

    auto result = update(test_deployment(server.host()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "Solvane Roleplay downloaded/updated successfully.");
    expect_new_installation("1.2");

    // The version, the package's end (its directory tells how much room the install needs),
    // then the package.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, version_path);
    EXPECT_EQ(requests[1].path, package_path);
    // This package is smaller than 262,144 bytes, so the range already covers all of it, yet the
    // install still makes a separate request for the whole package without a Range header.
    EXPECT_EQ(requests[1].headers.find("Range")->second, "bytes=-262144");
    EXPECT_EQ(requests[2].path, package_path);
    EXPECT_EQ(requests[2].headers.count("Range"), 0u);
    std::smatch stamp;
    ASSERT_TRUE(std::regex_match(requests[0].target, stamp, std::regex(".*\\?ts=([0-9]+)")));
    EXPECT_GE(std::stoull(stamp[1]), before);
    EXPECT_LE(std::stoull(stamp[1]), before + 5);
    // The stamp is made once per update: the package request carries the same number as the
    // version request.
    EXPECT_EQ(requests[2].target, std::string(package_path) + "?ts=" + stamp[1].str());

    const auto progress = window.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.size(), (package.size() + 8191) / 8192);
    EXPECT_EQ(progress.back(), 100u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(PackageUpdateTest, ComparesTrimmedVersionsByteForByte)
{
    struct Case {
        const char* published;
        const char* installed; // nullptr: no installed-version file
        bool up_to_date;
    };
    // Only white space at the ends is forgiven. "1.2" and "1.2.0" differ, as do "Beta" and "beta",
    // because nothing is parsed as a number or folded to one case.
    const Case cases[] = {
        {"1.2\r\n", "1.2", true}, {"\xE3\x80\x80 1.2\xC2\xA0\n", " 1.2\t", true}, {"1.2", "1.2.0", false},
        {"Beta", "beta", false}, {"1.0.0", nullptr, true}, // nothing installed names a version: "1.0.0"
        {"1.0.1", nullptr, false}, {"  ", "\xFF\xFE", true}, // an unreadable version file counts as empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.published) + " against " + (c.installed ? c.installed : "nothing"));
        fs::remove_all(game);
        // An earlier round may have written this file, and the rows with nullptr need it to be
        // absent.
        fs::remove(version_file);
        test::write_file(game / "old-marker.txt", "the old installation");
        if (c.installed != nullptr) {
            test::write_file(version_file, c.installed);
        }
        // A new server for each row starts with an empty request list, so the count of 1 below
        // means that this row asked for the version and never for the package.
        HttpsTestServer server;
        server.serve(version_path, c.published);
        server.serve(package_path, package, "application/zip");
        server.start();

        auto result = update(test_deployment(server.host()));
        ASSERT_TRUE(result) << result.error();
        if (c.up_to_date) {
            EXPECT_EQ(*result, "GTA SA already up to date.");
            EXPECT_TRUE(old_installation_intact());
            EXPECT_EQ(server.requests().size(), 1u);
        } else {
            EXPECT_EQ(*result, "Solvane Roleplay downloaded/updated successfully.");
            expect_new_installation(std::string(trim_unicode(c.published)));
        }
    }
    // The window is shared by all rows, so this covers the rows that installed and also checks the
    // names and payloads of their events.
    EXPECT_FALSE(window.progress().empty());
}

// Whatever the versions say, a missing game folder is installed, and any body served for the
// version, an error page too, is the published version.
TEST_F(PackageUpdateTest, InstallsWhatTheVersionTextAndTheFolderCallFor)
{
    struct Case {
        const char* name;
        bool game_folder;
        const char* installed;
        const char* published;
        int status;
    };
    const Case cases[] = {
        {"no game folder, the same version", false, "2.0", "2.0", 200},
        {"an error page for the version", true, "1.2", "<html>Not Found</html>", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(game);
        if (c.game_folder) {
            install_old(c.installed);
        } else {
            // The recorded version equals the published one, so the missing folder is the only
            // reason left to install.
            test::write_file(version_file, c.installed);
        }
        HttpsTestServer server;
        server.serve(version_path, c.published, "text/html", c.status);
        server.serve(package_path, package, "application/zip");
        server.start();

        auto result = update(test_deployment(server.host()));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, "Solvane Roleplay downloaded/updated successfully.");
        // The published text is recorded as it came, so after the 404 row the version file holds
        // the HTML of the error page.
        expect_new_installation(c.published);
    }
}

TEST_F(PackageUpdateTest, ProgressFollowsEveryPiece)
{
    package = package_of_size(20'000);
    ASSERT_EQ(package.size(), 20'000u);
    HttpsTestServer server;
    server.serve(version_path, "3.0");
    server.serve(package_path, package, "application/zip");
    server.start();

    auto result = update(test_deployment(server.host()));
    ASSERT_TRUE(result) << result.error();
    // The pieces end at 8192, 16384 and 20,000 bytes, which is 40.96, 81.92 and 100 percent,
    // rounded to 41, 82 and 100.
    EXPECT_EQ(window.progress(), (std::vector<std::uint64_t>{41, 82, 100}));
}

TEST(ProgressPercent, RoundsHalfAwayFromZeroAndSaturates)
{
    struct Case {
        std::uint64_t received;
        std::uint64_t declared;
        std::uint64_t percent;
    };
    // 1 of 200 is exactly 0.5 and rounds up to 1, while 1 of 201 falls just below and gives 0.
    // More bytes than declared go past 100 (22,000 of 20,000 is 110). With nothing declared, 0
    // received gives 0 and anything more gives the largest value, which is also the result when
    // the percentage would not fit.
    const Case cases[] = {
        {8192, 20000, 41},
        {16384, 20000, 82},
        {20000, 20000, 100},
        {1, 200, 1},
        {1, 201, 0},
        {22000, 20000, 110},
        {0, 0, 0},
        {5, 0, std::numeric_limits<std::uint64_t>::max()},
        {std::numeric_limits<std::uint64_t>::max(), 1, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_percent(c.received, c.declared), c.percent) << c.received << "/" << c.declared;
    }
}

// A server that answers only in part, or not at all: the one connection message, and the old
// installation as it was.
TEST_F(PackageUpdateTest, AFailedConnectionKeepsTheOldInstallation)
{
    // A package without a declared length, streamed in chunks.
    const auto chunked = [this](HttpsTestServer& server) {
        const std::string body = package;
        server.routes().Get(package_path, [body](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/zip", [body](std::size_t, httplib::DataSink& sink) {
                sink.write(body.data(), body.size());
                sink.done();
                return true;
            });
        });
    };
    // 9000 of 20000 declared bytes, then the connection ends.
    enum class End { drop, clean_close };
    const auto short_body = [](End end) {
        return [end](RawTlsConnection& connection) {
            // One connection may carry several requests, so the loop answers the version and waits
            // for the next one. Any other request gets the cut body and ends the connection; an
            // empty request means the client has sent nothing more.
            for (;;) {
                const std::string request = connection.read_request();
                if (request.empty()) {
                    return;
                }
                if (request.find("version_gta.txt") != std::string::npos) {
                    connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n2.0");
                    continue;
                }
                connection.send("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(9000, 'x'));
                if (end == End::drop) {
                    connection.drop();
                } else {
                    connection.close();
                }
                return;
            }
        };
    };
    // Each row picks one kind of server: no_server is looked at first, then raw, and otherwise
    // package_route is used and must be set.
    struct Case {
        const char* name;
        std::function<void(HttpsTestServer&)> package_route; // on an HTTPS test server
        std::function<void(RawTlsConnection&)> raw; // or a raw server of its own
        bool no_server;
        std::vector<std::uint64_t> progress;
        bool download_file_left;
    };
    // Of the 9000 bytes sent, one full piece of 8192 is reported, 41 percent of 20,000. The
    // remaining 808 bytes never fill a piece and give no event, but the partly written download
    // file stays.
    const Case cases[] = {
        {"no declared length", chunked, {}, false, {}, false},
        {"dropped connection", {}, short_body(End::drop), false, {41}, true},
        {"body shorter than declared", {}, short_body(End::clean_close), false, {41}, true},
        {"no server", {}, {}, true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(download_file);
        install_old("1.0");
        // A fresh recorder for each row, because the progress is compared as a whole list.
        RecordingWindow page;
        auto run = [&](const std::string& host) -> Result<std::string> {
            auto outcome = download_gta_sa(test_deployment(host), folders, page, gate);
            return outcome ? *outcome : fail(std::string("no result"));
        };
        Result<std::string> result;
        if (c.no_server) {
            // Nothing listens on this port, so even the request for the version fails.
            result = run("127.0.0.1:" + std::to_string(test::closed_loopback_port()));
        } else if (c.raw) {
            RawTlsServer server(c.raw);
            result = run(server.host());
            server.stop();
        } else {
            HttpsTestServer server;
            server.serve(version_path, "2.0");
            c.package_route(server);
            server.start();
            result = run(server.host());
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(
            result.error(), "Unable to connect. Please check your internet connection or update the launcher.");
        EXPECT_TRUE(old_installation_intact());
        EXPECT_EQ(test::read_file(version_file), "1.0");
        EXPECT_EQ(fs::exists(download_file), c.download_file_left);
        EXPECT_EQ(page.progress(), c.progress);
    }
}

TEST_F(PackageUpdateTest, AClientThatCannotBeMadeGivesItsText)
{
    DeploymentSettings settings = test_deployment("127.0.0.1:9");
    settings.extra_ca_file = (root / "no-such-ca.pem").string();
    // The expected text comes from making the same client directly, so the test does not depend on
    // its wording. It shows that the update passes this error on and does not replace it with the
    // general connection message.
    auto expected = make_http_client(settings, 30);
    ASSERT_FALSE(expected);
    auto result = update(settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected.error());
}

TEST_F(PackageUpdateTest, ADamagedPackageFailsWithTheReadersText)
{
    struct Case {
        std::string body;
        std::string expected;
        std::vector<std::uint64_t> progress;
    };
    // 10,000 bytes arrive in two pieces, 8192 (81.92, so 82 percent) and the rest. An empty body
    // has no piece and so reports nothing, and the archive reader words its error differently.
    const Case cases[] = {
        {std::string(10'000, 'z'), "invalid Zip archive: Could not find central directory end", {82, 100}},
        {"", "invalid Zip archive: Invalid zip header", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        install_old("1.0");
        HttpsTestServer server;
        server.serve(version_path, "2.0");
        server.serve(package_path, c.body, "application/zip");
        server.start();
        RecordingWindow page;

        auto outcome = download_gta_sa(test_deployment(server.host()), folders, page, gate);
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), c.expected);
        // Nothing is unpacked over the old folder: it stays until the new one is complete.
        EXPECT_TRUE(old_installation_intact());
        EXPECT_FALSE(fs::exists(launcher / "Game Files.slv-new"));
        EXPECT_EQ(test::read_file(version_file), "1.0");
        // A damaged download stays on disk exactly as received; it is the successful install that
        // deletes it.
        EXPECT_EQ(test::read_file(download_file), c.body);
        EXPECT_EQ(page.progress(), c.progress);
    }
}

// An update by difference killed after fetching its ranges, then a whole install (its record was
// never written): the ranges go with the whole download.
TEST_F(PackageUpdateTest, AWholeInstallDeletesTheRangesOfAKilledUpdateByDifference)
{
    // There is neither a game folder nor a recorded version in this test, which is what sends the
    // update down the path of a whole install.
    test::write_file(launcher / "gtasa.zip.parts", "ranges fetched by an update that was killed");
    HttpsTestServer server;
    server.serve(version_path, "1.2");
    server.serve(package_path, package, "application/zip");
    server.start();

    ASSERT_EQ(update(test_deployment(server.host())), std::string(package_installed_message));
    expect_new_installation("1.2");
    EXPECT_FALSE(fs::exists(launcher / "gtasa.zip.parts"));
}

// The installed version is cleared before the folders change places; when that fails, nothing
// changes places and the installed game stays.
TEST_F(PackageUpdateTest, AVersionFileThatCannotBeWrittenGivesTheSystemsText)
{
    install_old("1.0");
    // The file has to go first, since a folder cannot be created at a path that a file occupies.
    fs::remove(version_file);
    fs::create_directories(version_file); // a folder where the file belongs
    HttpsTestServer server;
    server.serve(version_path, "2.0");
    server.serve(package_path, package, "application/zip");
    server.start();

    auto result = update(test_deployment(server.host()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::generic_category().message(EISDIR));
    EXPECT_TRUE(old_installation_intact());
    // The folder for the new game must not stay behind either, so the failed install leaves just
    // the old one.
    EXPECT_FALSE(fs::exists(launcher / "Game Files.slv-new"));
}

TEST_F(PackageUpdateTest, PlayInstallsThroughTheCommandBridge)
{
    HttpsTestServer server;
    server.serve(version_path, "4.0\n");
    server.serve(package_path, package, "application/zip");
    server.start();
    const DeploymentSettings settings = test_deployment(server.host());
    // A single worker is enough, as each call waits for its reply before the next one is made.
    WorkerPool pool{1};
    CommandDispatcher dispatcher{pool};
    register_launcher_commands(dispatcher, settings, folders, gate);
    auto page = std::make_shared<RecordingWindow>();

    auto call = [&] {
        // Shared with the reply callback, so an answer that comes after the 60 seconds still finds
        // a promise to set, although this function has already returned.
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        auto future = promise->get_future();
        dispatcher.dispatch_command("download_gta_sa", Json::object(), page,
            [promise](Result<Json> reply) { promise->set_value(std::move(reply)); });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply to download_gta_sa";
            return Result<Json>(fail("no reply"));
        }
        return future.get();
    };
    auto first = call();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, Json("Solvane Roleplay downloaded/updated successfully."));
    expect_new_installation("4.0");
    EXPECT_EQ(page->progress().back(), 100u);

    // The first call recorded "4.0", trimmed from "4.0\n", so the same request now stops after
    // comparing versions.
    auto second = call();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, Json("GTA SA already up to date."));
}

// A crash between the two renames of a swap leaves the game under the launcher's own names. The
// next PLAY puts a complete game back in place before it asks the server anything, so even
// without a connection the game is there again.
TEST_F(PackageUpdateTest, AnInterruptedSwapIsSettledAtTheNextPlay)
{
    struct Case {
        const char* name;
        bool built; // the new folder, complete, beside the installed one set aside
        const char* marker; // what the game folder holds afterwards
    };
    const Case cases[] = {
        {"new folder complete: the swap is finished", true, "the new installation"},
        {"no new folder: the swap is undone", false, "the old installation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(game);
        install_old("1.0");
        // This is the state after the first rename of a swap: the installed game is set aside and
        // no folder has the game's name. The previous round must have cleared the set-aside
        // folder, or the rename would fail.
        fs::rename(game, launcher / "Game Files.slv-old");
        if (c.built) {
            // The same file name with different text, so reading the marker afterwards tells which
            // of the two folders ended up as the game.
            test::write_file(launcher / "Game Files.slv-new" / "old-marker.txt", "the new installation");
        }
        // With no server to reach, nothing can be downloaded, so whatever the game folder holds
        // afterwards was put there by settling the swap. The reply is still the connection error.
        auto result = update(test_deployment("127.0.0.1:" + std::to_string(test::closed_loopback_port())));
        EXPECT_EQ(result, fail(std::string(unable_to_connect_message)));
        EXPECT_EQ(test::read_file(game / "old-marker.txt"), c.marker);
        EXPECT_FALSE(fs::exists(launcher / "Game Files.slv-new"));
        EXPECT_FALSE(fs::exists(launcher / "Game Files.slv-old"));
    }
}

// Two presses of PLAY reach the bridge at once (the page is meant to prevent it): the second is
// refused while the first installs, and the first finishes alone.
TEST_F(PackageUpdateTest, ASecondInstallIsRefusedWhileOneRuns)
{
    // Guards downloads, release and the reply values, which the server's handlers, the pool's
    // workers and the test all touch. The condition variable announces a change to any of them.
    std::mutex mutex;
    std::condition_variable changed;
    int downloads = 0; // whole-package requests that reached the server
    bool release = false;
    HttpsTestServer server;
    server.serve(version_path, "5.0");
    const std::string body = package;
    server.routes().Get(package_path, [&, body](const httplib::Request& request, httplib::Response& response) {
        if (request.has_header("Range")) {
            response.status = 416; // no ranges: the package comes whole
            return;
        }
        std::unique_lock lock(mutex);
        ++downloads;
        changed.notify_all();
        // Holds the first install in the middle of its download until the test sets release. The
        // wait gives up the mutex meanwhile, so other handlers and callbacks can go on.
        changed.wait(lock, [&] { return release; });
        response.set_content(body, "application/zip");
    });
    server.start();
    const DeploymentSettings settings = test_deployment(server.host());
    // Two workers, so the second call can start while the first is blocked. With one it would
    // queue until the first had finished, and the two would never overlap.
    WorkerPool pool{2};
    CommandDispatcher dispatcher{pool};
    register_launcher_commands(dispatcher, settings, folders, gate);
    const auto let_go = [&] {
        const std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    };
    // Whatever happens, the server's handlers are let go before the pool and the server end.
    const std::unique_ptr<void, std::function<void(void*)>> let_go_at_exit(&release, [&](void*) { let_go(); });

    struct Reply {
        std::optional<Result<Json>> value;
    };
    std::vector<std::shared_ptr<Reply>> replies;
    auto call = [&] {
        auto reply = std::make_shared<Reply>();
        replies.push_back(reply);
        dispatcher.dispatch_command("download_gta_sa", Json::object(), std::make_shared<RecordingWindow>(),
            [&, reply](Result<Json> answer) {
                const std::lock_guard lock(mutex);
                reply->value = std::move(answer);
                changed.notify_all();
            });
    };
    // The condition is evaluated with the mutex held, so it may read the shared values directly.
    // The result is false if 60 seconds pass without it coming true.
    const auto wait_for = [&](auto condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), condition);
    };

    call();
    // The second call is made only once the first is known to be inside its download, so the
    // overlap does not depend on timing.
    ASSERT_TRUE(wait_for([&] { return downloads == 1; }));
    call();
    // Either the refusal arrives, or (without one) the second call's download reaches the server.
    EXPECT_TRUE(wait_for([&] { return replies[1]->value.has_value() || downloads == 2; }));
    let_go();
    ASSERT_TRUE(wait_for([&] { return replies[0]->value && replies[1]->value; }));
    const std::lock_guard lock(mutex);
    ASSERT_TRUE(*replies[0]->value) << replies[0]->value->error();
    EXPECT_EQ(**replies[0]->value, Json("Solvane Roleplay downloaded/updated successfully."));
    ASSERT_FALSE(*replies[1]->value);
    EXPECT_EQ(replies[1]->value->error(), "The game is already being installed. Please wait until it has finished.");
    // The refused call never got as far as requesting the whole package.
    EXPECT_EQ(downloads, 1);
    expect_new_installation("5.0");
}

} // namespace
} // namespace slv
