// Updates that fetch only what changed, resumed downloads and the free-space check, against a
// real nginx with the update server's own rules and against a small HTTPS server of the test's
// that can ignore ranges, damage bytes on the wire or cut a download short. Every outcome is
// compared, file by file, with a full unpacking of the same package.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include <httplib.h>

#include "install/delta_plan.h"
#include "install/game_package.h"
#include "install/install_record.h"
#include "install/package_update.h"
#include "install/zip_writer.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/environment.h"
#include "tests/support/nginx_server.h"
#include "tests/support/raw_tls_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"
#include "tests/support/test_pki.h"

namespace slv {
namespace {

namespace fs = std::filesystem;
using test::must;

class ClearProxy : public ::testing::Environment {
public:
    void SetUp() override { test::clear_proxy_environment(); }
};
[[maybe_unused]] const auto* const proxy_cleared = ::testing::AddGlobalTestEnvironment(new ClearProxy);

class ProgressRecorder : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override
    {
        const std::lock_guard lock(m_mutex);
        if (event == "gta_progress") {
            m_progress.push_back(payload.get<std::uint64_t>());
        }
    }
    std::vector<std::uint64_t> take()
    {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_progress, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::uint64_t> m_progress;
};

using Files = std::map<std::string, std::string>;

struct Layout {
    bool zip64 = false; // ZIP64 records for every entry and the end
    bool out_of_order = false; // the central directory lists entries against their order in the file
};

// A package of `files` (stored and deflated in turn) with a folder entry of its own.
std::string make_package(const Files& files, const Layout& layout)
{
    ZipFinishOptions finish;
    finish.force_zip64_end = layout.zip64;
    if (layout.out_of_order) {
        finish.edit_directory
            = [](std::vector<ZipCentralRecord>& records) { std::reverse(records.begin(), records.end()); };
    }
    return test::make_archive(
        [&](ZipWriter& w) {
            must(w.add_directory("modloader/"));
            int i = 0;
            for (const auto& [name, content] : files) {
                ZipEntryOptions options
                    = test::with_method(i++ % 2 == 0 ? ZipMethod::stored : ZipMethod::deflate);
                options.force_zip64 = layout.zip64;
                must(w.add(name, content, options));
            }
        },
        finish);
}

// Files that do not compress, so that bytes on the wire are entry sizes. The package is several
// times the end an update asks for first, so that the end is a part of it.
constexpr std::size_t file_size = 50'000;

Files first_version()
{
    Files files;
    for (std::uint32_t i = 0; i < 24; ++i) {
        files["data/file" + std::to_string(i) + ".bin"] = test::random_bytes(file_size, i);
    }
    files["gta_sa.exe"] = test::random_bytes(file_size, 99);
    // Last in the package and never changed: what an update fetches lies before the package's
    // end, which it has already.
    files["zz_unchanged.img"] = test::random_bytes(300'000, 98);
    return files;
}

// Two files changed (one of another size), one added, one gone.
constexpr std::size_t changed_bytes = file_size + (file_size + 20'000) + file_size / 2;

Files second_version()
{
    Files files = first_version();
    files["data/file7.bin"] = test::random_bytes(file_size, 1007);
    files["gta_sa.exe"] = test::random_bytes(file_size + 20'000, 1099);
    files["data/new.bin"] = test::random_bytes(file_size / 2, 1200);
    files.erase("data/file20.bin");
    return files;
}

// Every file and folder below `root`, with files' contents.
std::map<std::string, std::string> tree(const fs::path& root)
{
    std::map<std::string, std::string> items;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string key = fs::relative(item.path(), root).generic_string();
        items[key] = item.is_directory() ? "<folder>" : test::read_file(item.path());
    }
    return items;
}

// The names whose presence or content differs between two trees: a short failure message where
// the trees themselves would print megabytes.
std::vector<std::string> differences(
    const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b)
{
    std::vector<std::string> names;
    for (const auto& [name, content] : a) {
        const auto other = b.find(name);
        if (other == b.end() || other->second != content) {
            names.push_back(name);
        }
    }
    for (const auto& [name, content] : b) {
        if (!a.contains(name)) {
            names.push_back(name);
        }
    }
    return names;
}

// What a full install of `package` leaves.
std::map<std::string, std::string> full_install_of(const std::string& package)
{
    test::TempFolder folder;
    test::write_file(folder / "p.zip", package);
    must(extract_game_package(folder / "p.zip", folder / "game"));
    return tree(folder / "game");
}

class UpdateFixture {
protected:
    UpdateFixture() { fs::create_directories(launcher); }

    Result<std::string> update(const DeploymentSettings& settings)
    {
        auto outcome = download_gta_sa(settings, folders, window, gate);
        if (!outcome) {
            return fail("no result");
        }
        return *outcome;
    }

    void expect_installed(const std::string& package, std::string_view version)
    {
        EXPECT_EQ(differences(tree(game), full_install_of(package)), std::vector<std::string>{});
        EXPECT_EQ(test::read_file(data / "gta_installed_version.cfg"), version);
        EXPECT_FALSE(fs::exists(launcher / "gtasa.zip"));
        EXPECT_FALSE(fs::exists(launcher / "gtasa.zip.parts"));
        EXPECT_FALSE(fs::exists(launcher / "Game Files.slv-new"));
        EXPECT_FALSE(fs::exists(launcher / "Game Files.slv-old"));
        EXPECT_FALSE(fs::exists(data / "gta_download.json"));
        const auto record = read_install_record(data / "gta_installed_package.json");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->version, version);
    }

    test::TempFolder root;
    fs::path launcher = root / "launcher";
    LauncherFolders folders{launcher, root / "appdata", root / "tmp"};
    fs::path game = launcher / "Game Files";
    fs::path data = root / "appdata" / "SolvaneRoleplayLauncher";
    ProgressRecorder window;
    GameFolderGate gate;
};

// ---- against nginx

struct LogLine {
    std::string target;
    int status = 0;
    std::uint64_t bytes = 0;
};

std::vector<LogLine> package_requests(const test::NginxServer& nginx)
{
    std::vector<LogLine> lines;
    std::istringstream log(nginx.access_log());
    std::string protocol;
    LogLine line;
    while (log >> protocol >> line.target >> line.status >> line.bytes) {
        if (line.target.starts_with("/PC-Update1.5/gtasa.zip")) {
            lines.push_back(line);
        }
    }
    return lines;
}

class NginxDelta : public ::testing::Test, protected UpdateFixture {
protected:
    void publish(std::string_view version, const std::string& package)
    {
        test::write_file(nginx.root() / "PC-Update1.5" / "version_gta.txt", version);
        test::write_file(nginx.root() / "PC-Update1.5" / "gtasa.zip", package);
    }

    test::NginxServer nginx;
    DeploymentSettings settings = test::test_deployment(nginx.host());
};

TEST_F(NginxDelta, ANewVersionFetchesOnlyWhatChangedAndEqualsAFullInstall)
{
    struct Case {
        const char* name;
        Layout layout;
        bool player_deleted_a_file;
    };
    for (const Case& c : {Case{"plain", {}, false}, Case{"zip64", {true, false}, false},
             Case{"out of order", {false, true}, false}, Case{"a file deleted by the player", {}, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(launcher);
        fs::remove_all(data);
        fs::create_directories(launcher);
        const std::string old_package = make_package(first_version(), c.layout);
        publish("1.0", old_package);
        ASSERT_EQ(update(settings), std::string(package_installed_message));
        expect_installed(old_package, "1.0");
        window.take();
        std::uint64_t refetched = 0;
        if (c.player_deleted_a_file) {
            fs::remove(game / "data" / "file3.bin");
            refetched = file_size;
        }
        test::write_file(game / "mods" / "added-by-player.asi", "not in the package");

        const std::string new_package = make_package(second_version(), c.layout);
        publish("1.1", new_package);
        const std::size_t before = package_requests(nginx).size();
        ASSERT_EQ(update(settings), std::string(package_installed_message));
        expect_installed(new_package, "1.1");

        // The package's end, then the changed entries only: about their size.
        const auto requests = package_requests(nginx);
        ASSERT_GE(requests.size(), before + 2);
        std::uint64_t fetched = 0;
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].status, 206) << requests[i].target;
            if (i > before) {
                fetched += requests[i].bytes;
            }
        }
        const std::uint64_t changed = changed_bytes + refetched;
        EXPECT_GE(fetched, changed);
        EXPECT_LE(fetched, changed + 4 * range_join_gap);
        const auto progress = window.take();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 100u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    }
}

// ---- a server of the test's own, for what nginx never does

// Answers version_gta.txt and gtasa.zip over HTTP/1.1 with keep-alive. Ranges (one, several, or
// a suffix) are honoured as nginx does, If-Range against `etag`, unless the test makes it ignore
// them, damage the bytes of every range it sends after the package's end, answer a request for
// several ranges with the whole package (nginx's max_ranges 1), or cut a whole download short.
// Counts the package bytes it sends.
class TestUpdateServer {
public:
    enum class Ranges { honour, ignore, damage, one_per_request };

    void publish(std::string version, std::string package, std::string etag)
    {
        const std::lock_guard lock(m_mutex);
        m_version = std::move(version);
        m_package = std::move(package);
        m_etag = std::move(etag);
    }
    void set_ranges(Ranges ranges) { m_ranges = ranges; }
    // A whole download ends after this share of the package, the connection dropped.
    void cut_whole_download_at(double share) { m_cut_at = share; }
    [[nodiscard]] std::uint64_t package_bytes_sent() const { return m_sent.load(); }
    // Requests for the package without a Range header.
    [[nodiscard]] int whole_downloads() const { return m_whole.load(); }
    [[nodiscard]] std::string host() const { return m_server.host(); }

private:
    void serve(test::RawTlsConnection& connection)
    {
        for (;;) {
            const std::string request = connection.read_request();
            if (request.empty()) {
                return;
            }
            std::map<std::string, std::string> headers;
            std::istringstream lines(request);
            std::string method;
            std::string target;
            lines >> method >> target;
            for (std::string line; std::getline(lines, line);) {
                const std::size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = line.substr(0, colon);
                    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                    headers[name] = line.substr(colon + 2, line.find_last_not_of("\r\n") - colon - 1);
                }
            }
            std::string version;
            std::string package;
            std::string etag;
            {
                const std::lock_guard lock(m_mutex);
                version = m_version;
                package = m_package;
                etag = m_etag;
            }
            if (target.starts_with("/PC-Update1.5/version_gta.txt")) {
                connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(version.size())
                    + "\r\n\r\n" + version);
                continue;
            }
            const bool ranged = headers.count("range") != 0 && m_ranges != Ranges::ignore
                && (headers.count("if-range") == 0 || headers["if-range"] == etag);
            if (headers.count("range") == 0) {
                m_whole += 1;
            }
            if (!ranged) {
                std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size())
                    + "\r\nETag: " + etag + "\r\n\r\n";
                if (const double cut = m_cut_at.load(); cut >= 0.0) {
                    const auto sent = static_cast<std::size_t>(static_cast<double>(package.size()) * cut);
                    connection.send(head + package.substr(0, sent));
                    m_sent += sent;
                    connection.drop();
                    return;
                }
                connection.send(head + package);
                m_sent += package.size();
                continue;
            }
            std::vector<std::pair<std::size_t, std::size_t>> ranges; // first, last
            const std::string asked = headers["range"].substr(6);
            for (std::size_t at = 0; at <= asked.size();) {
                const std::size_t comma = std::min(asked.find(',', at), asked.size());
                const std::string one = asked.substr(at, comma - at);
                const std::size_t dash = one.find('-');
                if (dash == 0) {
                    const std::size_t n = std::min<std::size_t>(std::stoull(one.substr(1)), package.size());
                    ranges.emplace_back(package.size() - n, package.size() - 1);
                } else {
                    const std::size_t last
                        = dash + 1 < one.size() ? std::stoull(one.substr(dash + 1)) : package.size() - 1;
                    ranges.emplace_back(std::stoull(one.substr(0, dash)), std::min(last, package.size() - 1));
                }
                at = comma + 1;
            }
            if (m_ranges == Ranges::one_per_request && ranges.size() > 1) {
                connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size())
                    + "\r\nETag: " + etag + "\r\n\r\n" + package);
                continue;
            }
            // The package's end is asked for without If-Range; everything after it with.
            const bool damage = m_ranges == Ranges::damage && headers.count("if-range") != 0;
            auto part = [&](std::size_t first, std::size_t last) {
                std::string bytes = package.substr(first, last - first + 1);
                if (damage) {
                    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
                }
                m_sent += bytes.size();
                return bytes;
            };
            auto content_range = [&](std::size_t first, std::size_t last) {
                return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/"
                    + std::to_string(package.size());
            };
            std::string head = "HTTP/1.1 206 Partial Content\r\nETag: " + etag + "\r\n";
            std::string body;
            if (ranges.size() == 1) {
                head += "Content-Range: " + content_range(ranges[0].first, ranges[0].second) + "\r\n";
                body = part(ranges[0].first, ranges[0].second);
            } else {
                head += "Content-Type: multipart/byteranges; boundary=SEPARATOR\r\n";
                for (const auto& [first, last] : ranges) {
                    body += "\r\n--SEPARATOR\r\nContent-Type: application/zip\r\nContent-Range: "
                        + content_range(first, last) + "\r\n\r\n" + part(first, last);
                }
                body += "\r\n--SEPARATOR--\r\n";
            }
            connection.send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    }

    std::mutex m_mutex;
    std::string m_version;
    std::string m_package;
    std::string m_etag;
    std::atomic<Ranges> m_ranges{Ranges::honour};
    std::atomic<double> m_cut_at{-1.0}; // below 0: never cut
    std::atomic<std::uint64_t> m_sent{0};
    std::atomic<int> m_whole{0};
    test::RawTlsServer m_server{[this](test::RawTlsConnection& c) { serve(c); }};
};

class TestServerDelta : public ::testing::Test, protected UpdateFixture {
protected:
    TestUpdateServer server;
    DeploymentSettings settings = test::test_deployment(server.host());
};

// Whatever stands in the way of an update by difference, the player gets the same folder, as
// the package downloaded whole; a server that takes one range per request only slows it down.
TEST_F(TestServerDelta, AnythingOffFallsBackToTheWholeDownloadWithTheSameOutcome)
{
    struct Case {
        const char* name;
        TestUpdateServer::Ranges ranges;
        bool forget_record;
        int whole_downloads;
    };
    for (const Case& c : {Case{"a server that ignores ranges", TestUpdateServer::Ranges::ignore, false, 1},
             Case{"fetched bytes that fail their check", TestUpdateServer::Ranges::damage, false, 1},
             Case{"no record of the installed package", TestUpdateServer::Ranges::honour, true, 1},
             Case{"one range per request", TestUpdateServer::Ranges::one_per_request, false, 0}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(launcher);
        fs::remove_all(data);
        fs::create_directories(launcher);
        server.set_ranges(TestUpdateServer::Ranges::honour);
        const std::string old_package = make_package(first_version(), {});
        server.publish("1.0", old_package, "\"one\"");
        ASSERT_EQ(update(settings), std::string(package_installed_message));
        if (c.forget_record) {
            fs::remove(data / "gta_installed_package.json");
        }

        const std::string new_package = make_package(second_version(), {});
        server.publish("1.1", new_package, "\"two\"");
        server.set_ranges(c.ranges);
        const int whole_before = server.whole_downloads();
        ASSERT_EQ(update(settings), std::string(package_installed_message));
        expect_installed(new_package, "1.1");
        EXPECT_EQ(server.whole_downloads(), whole_before + c.whole_downloads);
        const auto progress = window.take();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 100u);
    }
}

// Nothing the new package lacks may cost the player the game they have: a package that cannot be
// unpacked, whether by difference or whole, leaves the installed folder, version and record as
// they were.
TEST_F(TestServerDelta, AnUnusablePackageLeavesTheInstalledGameAsItWas)
{
    struct Case {
        const char* name;
        Files old_files;
        std::function<std::string()> new_package;
        // Runs before the update; a resumed download is set up here.
        std::function<void()> before;
        std::string error;
    };
    const auto with_lzma_entry = [] {
        return test::make_archive([](ZipWriter& w) {
            for (const auto& [name, content] : second_version()) {
                must(w.add(name, content, test::with_method(ZipMethod::stored)));
            }
            ZipEntryOptions lzma = test::with_method(ZipMethod::stored);
            lzma.recorded_method = 14;
            must(w.add("data/lzma.bin", test::random_bytes(1000, 7), lzma));
        });
    };
    // The first entry stored, so that another content of the same size keeps every offset.
    const auto replaced = [](std::uint32_t seed) {
        Files files = second_version();
        files["data/file0.bin"] = test::random_bytes(file_size, seed);
        return make_package(files, {});
    };
    Files with_duplicate = first_version();
    with_duplicate["data/dup.bin"] = test::random_bytes(1000, 300);
    const Case cases[] = {
        {"an entry of a method the reader does not unpack", first_version(), with_lzma_entry, {},
            std::string(zip_unsupported_prefix) + std::string(zip_method_detail)},
        {"a resumed download joined onto a replaced package", first_version(), [&] { return replaced(2); },
            [&] {
                // The record goes, so the package comes whole; it is cut at 60 %, then replaced
                // on a server that keeps its validator.
                fs::remove(data / "gta_installed_package.json");
                server.publish("2.0", replaced(1), "\"two\"");
                server.cut_whole_download_at(0.6);
                EXPECT_EQ(update(settings), fail(std::string(unable_to_connect_message)));
                server.cut_whole_download_at(-1.0);
            },
            std::string(zip_invalid_prefix) + std::string(zip_local_header_mismatch_detail)},
        // The reused first "dup.bin" is placed in the new folder; the second, fetched, replaces
        // it there without reaching the installed file.
        {"a name written twice, reused first", with_duplicate,
            [] {
                return test::make_archive([](ZipWriter& w) {
                    must(w.add("data/dup.bin", test::random_bytes(1000, 300), test::with_method(ZipMethod::stored)));
                    must(w.add("data/dup.bin", test::random_bytes(1000, 301), test::with_method(ZipMethod::stored)));
                    ZipEntryOptions lzma = test::with_method(ZipMethod::stored);
                    lzma.recorded_method = 14;
                    must(w.add("data/lzma.bin", test::random_bytes(1000, 7), lzma));
                });
            },
            {}, std::string(zip_unsupported_prefix) + std::string(zip_method_detail)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(launcher);
        fs::remove_all(data);
        fs::create_directories(launcher);
        server.set_ranges(TestUpdateServer::Ranges::honour);
        const std::string old_package = make_package(c.old_files, {});
        server.publish("1.0", old_package, "\"one\"");
        ASSERT_EQ(update(settings), std::string(package_installed_message));
        const std::string record_before = test::read_file(data / "gta_installed_package.json");
        if (c.before) {
            c.before();
        }
        server.publish("2.0", c.new_package(), "\"two\"");

        const auto result = update(settings);
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(differences(tree(game), full_install_of(old_package)), std::vector<std::string>{});
        EXPECT_EQ(test::read_file(data / "gta_installed_version.cfg"), "1.0");
        EXPECT_FALSE(fs::exists(launcher / "Game Files.slv-new"));
        EXPECT_FALSE(fs::exists(launcher / "Game Files.slv-old"));
        if (!c.before) {
            EXPECT_EQ(test::read_file(data / "gta_installed_package.json"), record_before);
        }
    }
}

// Files are reused only when their bytes are the installed package's: the size alone does not
// tell a file the player or a launch changed.
TEST_F(TestServerDelta, AChangedFileOfTheSameSizeIsFetchedAgain)
{
    constexpr std::size_t library_size = 2199552;
    std::string library = "MZ" + test::random_bytes(library_size - 2, 500);
    Files v1 = first_version();
    v1["samp.dll"] = library;
    Files v2 = second_version();
    v2["samp.dll"] = library;
    struct Case {
        const char* name;
        std::function<void(const fs::path& game)> change;
    };
    const Case cases[] = {
        {"a file overwritten in place",
            [](const fs::path& folder) { test::write_file(folder / "data" / "file3.bin", test::random_bytes(file_size, 3333)); }},
        // What a launch leaves while the game runs: the library aside, a zero-filled placeholder of
        // its size in its place.
        {"the client library swapped for its placeholder",
            [](const fs::path& folder) {
                fs::rename(folder / "samp.dll", folder / "SA.GPS.dll");
                test::write_file(folder / "samp.dll", std::string(library_size, '\0'));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(launcher);
        fs::remove_all(data);
        fs::create_directories(launcher);
        server.publish("1.0", make_package(v1, {}), "\"one\"");
        ASSERT_EQ(update(settings), std::string(package_installed_message));
        c.change(game);

        const std::string new_package = make_package(v2, {});
        server.publish("1.1", new_package, "\"two\"");
        const int whole_before = server.whole_downloads();
        ASSERT_EQ(update(settings), std::string(package_installed_message));
        expect_installed(new_package, "1.1");
        EXPECT_EQ(server.whole_downloads(), whole_before) << "fetched by difference";
    }
}

// ---- resuming a whole download: cut by the test's server at 60 %, continued from nginx, which
// decides by If-Range whether the part already received still belongs to its package.

class ResumedDownload : public ::testing::Test, protected UpdateFixture {
protected:
    // nginx's ETag for the package it now serves.
    std::string nginx_etag()
    {
        httplib::SSLClient https("127.0.0.1", nginx.port());
        https.set_ca_cert_path(test::test_pki().ca_file().string().c_str());
        const auto res = https.Head("/PC-Update1.5/gtasa.zip");
        EXPECT_TRUE(res);
        return res ? res->get_header_value("ETag") : "";
    }

    test::NginxServer nginx;
    TestUpdateServer cutting;
};

TEST_F(ResumedDownload, ACutDownloadResumesUnlessThePackageWasReplaced)
{
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "package replaced" : "same package");
        fs::remove_all(launcher);
        fs::remove_all(data);
        fs::remove_all(nginx.root() / "PC-Update1.5");
        fs::create_directories(launcher);
        const std::string package = make_package(first_version(), {});
        test::write_file(nginx.root() / "PC-Update1.5" / "version_gta.txt", "2.0");
        test::write_file(nginx.root() / "PC-Update1.5" / "gtasa.zip", package);
        cutting.publish("2.0", package, nginx_etag());
        cutting.cut_whole_download_at(0.6);

        EXPECT_EQ(
            update(test::test_deployment(cutting.host())), fail(std::string(unable_to_connect_message)));
        EXPECT_FALSE(fs::exists(game)); // nothing half-downloaded is unpacked
        const auto kept = fs::file_size(launcher / "gtasa.zip");
        // What the server sent before the drop, less what was still on its way.
        EXPECT_LE(kept, package.size() * 6 / 10);
        EXPECT_GE(kept, package.size() * 6 / 10 - 64 * 1024);
        EXPECT_NEAR(static_cast<double>(window.take().back()), 60.0, 2.0);

        std::string published = package;
        if (replaced) {
            published = make_package(second_version(), {});
            test::write_file(nginx.root() / "PC-Update1.5" / "gtasa.zip", published);
        }
        const std::size_t before = package_requests(nginx).size();
        ASSERT_EQ(update(test::test_deployment(nginx.host())), std::string(package_installed_message));
        expect_installed(published, "2.0");

        const auto requests = package_requests(nginx);
        ASSERT_EQ(requests.size(), before + 2); // the package's end, then the download
        const LogLine& download = requests.back();
        const auto progress = window.take();
        ASSERT_FALSE(progress.empty());
        if (replaced) {
            EXPECT_EQ(download.status, 200);
            EXPECT_EQ(download.bytes, published.size());
            EXPECT_LE(progress.front(), 1u);
        } else {
            EXPECT_EQ(download.status, 206);
            EXPECT_EQ(download.bytes, package.size() - kept);
            EXPECT_GE(progress.front(), 60u);
        }
        EXPECT_EQ(progress.back(), 100u);
    }
}

// A resume record whose validator cannot stand in a header (damaged, or edited to add headers of
// its own) is no record at all: the package comes whole, and no header reaches the server.
TEST_F(ResumedDownload, ARecordWhoseValidatorHoldsALineBreakGivesAWholeDownload)
{
    for (const char* validator : {"\"abc\"\nX-Injected: 1", "\"abc\"\r\nX-Injected: 1", "\"abc\"\r"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(validator)));
        fs::remove_all(launcher);
        fs::remove_all(data);
        fs::create_directories(launcher);
        fs::create_directories(data);
        const std::string package = make_package(first_version(), {});
        test::write_file(nginx.root() / "PC-Update1.5" / "version_gta.txt", "2.0");
        test::write_file(nginx.root() / "PC-Update1.5" / "gtasa.zip", package);
        test::write_file(launcher / "gtasa.zip", package.substr(0, package.size() / 2));
        must(write_download_record(data / "gta_download.json", DownloadRecord{"2.0", package.size(), validator}));

        ASSERT_EQ(update(test::test_deployment(nginx.host())), std::string(package_installed_message));
        expect_installed(package, "2.0");
        const auto requests = package_requests(nginx);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().status, 200);
        EXPECT_EQ(requests.back().bytes, package.size());
    }
}

// ---- free space

TEST_F(NginxDelta, TooLittleSpaceIsRefusedBeforeAnyByteOfThePackage)
{
    // Directories that promise more unpacked bytes than any disk here holds: one entry of 2^60
    // bytes, and two of 2^63 whose sizes add up to 2^64, which a 64-bit sum wraps to 0.
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sizes; // of the last entries
        bool installed; // over an install of ours, so the update goes by difference
    };
    const Case cases[] = {
        {"one huge entry", {std::uint64_t{1} << 60}, false},
        {"sizes whose sum wraps", {std::uint64_t{1} << 63, std::uint64_t{1} << 63}, false},
        {"sizes whose sum wraps, by difference", {std::uint64_t{1} << 63, std::uint64_t{1} << 63}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(launcher);
        fs::remove_all(data);
        fs::create_directories(launcher);
        std::string old_package;
        if (c.installed) {
            old_package = make_package(first_version(), {});
            publish("2.0", old_package);
            ASSERT_EQ(update(settings), std::string(package_installed_message));
        }
        ZipFinishOptions finish;
        finish.edit_directory = [&c](std::vector<ZipCentralRecord>& records) {
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                ZipCentralRecord& record = records[records.size() - c.sizes.size() + i];
                record.uncompressed_size = c.sizes[i];
                record.zip64 = true;
            }
        };
        const std::string package = test::make_archive(
            [](ZipWriter& w) {
                must(w.add("gta3.img", test::random_bytes(400'000, 4), test::with_method(ZipMethod::stored)));
                must(w.add("big.img", test::text_bytes(10'000, 5)));
                must(w.add("bigger.img", test::text_bytes(10'000, 6)));
            },
            finish);
        const std::size_t before = package_requests(nginx).size();
        publish("3.0", package);

        const auto result = update(settings);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(not_enough_space_message)) << result.error();
        EXPECT_NE(result.error().find(" free, and only "), std::string::npos) << result.error();
        const auto requests = package_requests(nginx);
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().status, 206) << "only the package's end was asked for";
        EXPECT_LE(requests.back().bytes, 256u * 1024);
        EXPECT_FALSE(fs::exists(launcher / "gtasa.zip"));
        if (c.installed) {
            EXPECT_EQ(differences(tree(game), full_install_of(old_package)), std::vector<std::string>{});
        } else {
            EXPECT_FALSE(fs::exists(game));
        }
    }
}

} // namespace
} // namespace slv
