// What keeps an install to the files the community signed when more than one writer or a lying
// server is about: two update processes on one game folder, downloads announced or sent larger
// than their signed size, and a launcher folder that other users may write to.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "admin/release_tools.h"
#include "install/install_record.h"
#include "install/package_update.h"
#include "install/release_manifest.h"
#include "install/zip_writer.h"
#include "launch/client_library.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"
#include "tests/support/test_pki.h"

extern char** environ;

namespace slv {
namespace {

namespace fs = std::filesystem;

class ClearProxy : public ::testing::Environment {
public:
    void SetUp() override { test::clear_proxy_environment(); }
};
[[maybe_unused]] const auto* const proxy_cleared = ::testing::AddGlobalTestEnvironment(new ClearProxy);

class NoEvents : public EventSink {
public:
    void emit(std::string_view, const Json&) override {}
};

struct Signer {
    MinisignKeyFiles files = make_minisign_key_pair().value();
    MinisignSecretKey secret = parse_minisign_secret_key(files.secret_key).value();

    // Publishes the manifest of what lies in `folder` as release `release` of `version`, for the
    // update server at `host`.
    void sign(const fs::path& folder, const std::string& version, std::uint64_t release, const std::string& host) const
    {
        const ReleaseManifest manifest = describe_release(
            folder / "gtasa.zip", folder / "samp.dll", version, release, release_channel(host))
                                             .value();
        const std::string text = release_manifest_text(manifest);
        test::write_file(folder / release_manifest_file, text);
        test::write_file(folder / release_signature_file, minisign_sign(secret, text, "release"));
    }
};

// File name to size, below a folder: an install is whole when it matches the package's.
std::map<std::string, std::uintmax_t> file_sizes(const fs::path& folder)
{
    std::map<std::string, std::uintmax_t> sizes;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) {
            sizes[fs::relative(it->path(), folder).generic_string()] = it->file_size();
        }
    }
    return sizes;
}

// The update in a process of its own (tests/install/update_crash_helper.cpp), as a second
// launcher or the maintainers' tool would run it.
class UpdateProcess {
public:
    UpdateProcess(const fs::path& launcher, const fs::path& appdata, const std::string& host, const fs::path& key,
        const fs::path& output)
    {
        const std::string ca = test::test_pki().ca_file().string();
        std::vector<std::string> args = {SLV_UPDATE_CRASH_HELPER, launcher.string(), appdata.string(), host, ca,
            key.string()};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int error = ::posix_spawn(&m_pid, SLV_UPDATE_CRASH_HELPER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            m_pid = -1;
        }
    }
    UpdateProcess(const UpdateProcess&) = delete;
    UpdateProcess& operator=(const UpdateProcess&) = delete;
    ~UpdateProcess()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            (void)wait();
        }
    }
    [[nodiscard]] bool started() const { return m_pid > 0; }
    int wait()
    {
        if (!m_status) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
            m_status = status;
        }
        return *m_status;
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Two installs into one game folder, started together, many times over: one may refuse, but no
// run may record a version whose files are not all there. The package has thousands of entries,
// so that each install spends long enough unpacking for the other to meet it.
TEST(TwoInstalls, StartedTogetherNeverLeaveABrokenGameRecorded)
{
    test::NginxServer nginx;
    const fs::path published = nginx.root() / "PC-Update1.5";
    const Signer signer;
    test::TempFolder folder;
    const fs::path key_file = folder / "release.pub";
    test::write_file(key_file, signer.files.public_key);

    std::map<std::string, std::uintmax_t> expected;
    const std::string package = test::make_archive([&](ZipWriter& w) {
        test::must(w.add("gta_sa.exe", "MZ" + test::random_bytes(100'000, 1), test::with_method(ZipMethod::stored)));
        expected["gta_sa.exe"] = 100'002;
        for (int i = 0; i < 3000; ++i) {
            const std::string name = "models/m" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".dff";
            const std::string bytes = test::text_bytes(200 + static_cast<std::size_t>(i % 7) * 50, static_cast<std::uint32_t>(i));
            test::must(w.add(name, bytes));
            expected[name] = bytes.size();
        }
    });
    test::write_file(published / "gtasa.zip", package);
    test::write_file(published / "samp.dll", "MZ" + test::random_bytes(4096, 2));
    test::write_file(published / "version_gta.txt", "1.0\n");
    signer.sign(published, "1.0", 1, nginx.host());

    constexpr int rounds = 20;
    int refusals = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path root = folder / ("round" + std::to_string(round));
        const fs::path launcher = root / "launcher";
        fs::create_directories(launcher);
        // Every other round starts over an installed game, the other half from nothing.
        if (round % 2 == 1) {
            fs::create_directories(launcher / "Game Files");
            test::write_file(launcher / "Game Files" / "gta_sa.exe", "an older game");
        }
        const std::array outputs = {root / "first.txt", root / "second.txt"};
        UpdateProcess first(launcher, root / "appdata", nginx.host(), key_file, outputs[0]);
        UpdateProcess second(launcher, root / "appdata", nginx.host(), key_file, outputs[1]);
        ASSERT_TRUE(first.started() && second.started());
        const std::array statuses = {first.wait(), second.wait()};
        int succeeded = 0;
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            const std::string answer = test::read_file(outputs[i]);
            if (WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0) {
                ++succeeded;
            } else {
                EXPECT_NE(answer.find(install_running_message), std::string::npos) << answer;
                ++refusals;
            }
        }
        EXPECT_GE(succeeded, 1);
        const fs::path version = root / "appdata" / "SolvaneRoleplayLauncher" / "gta_installed_version.cfg";
        if (fs::exists(version) && test::read_file(version) == "1.0") {
            EXPECT_EQ(file_sizes(launcher / "Game Files"), expected) << "version 1.0 is recorded over a broken game";
        }
    }
    std::printf("%d of %d rounds had one install refused while the other ran\n", refusals, rounds);
}

// A server that lies about the size of what it sends, for a launcher with a release key: its
// package announces a gibibyte (the release signs a few hundred bytes), and its samp.dll is sent
// chunked, without a length, and never ends.
class LyingServer : public ::testing::Test {
protected:
    LyingServer()
    {
        const std::string package = test::make_archive(
            [&](ZipWriter& w) { test::must(w.add("gta_sa.exe", "MZ" + test::random_bytes(400, 1))); });
        test::write_file(folder / "signed" / "gtasa.zip", package);
        test::write_file(folder / "signed" / "samp.dll", "MZ" + test::random_bytes(2'000'000, 2));
        server.serve("/PC-Update1.5/version_gta.txt", "1.0\n");
        // The release names the server's address, known only once it listens: served from files.
        server.routes().Get(R"(/PC-Update1.5/(release\.json(\.minisig)?))",
            [this](const httplib::Request& request, httplib::Response& reply) {
                reply.set_content(test::read_file(folder / "signed" / request.matches[1].str()), "text/plain");
            });
        server.routes().Get("/PC-Update1.5/gtasa.zip", [this](const httplib::Request&, httplib::Response& reply) {
            reply.set_content_provider(std::size_t{1} << 30, "application/zip",
                [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    const std::string zeros(std::min<std::size_t>(length, 64 * 1024), '\0');
                    package_bytes_sent += zeros.size();
                    return sink.write(zeros.data(), zeros.size());
                });
        });
        server.routes().Get("/PC-Update1.5/samp.dll", [this](const httplib::Request&, httplib::Response& reply) {
            reply.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                const std::string block = "MZ" + std::string(64 * 1024 - 2, 'x');
                library_bytes_sent += block.size();
                return sink.write(block.data(), block.size());
            });
        });
        server.start();
        signer.sign(folder / "signed", "1.0", 1, server.host());
        settings = test::test_deployment(server.host());
        settings.release_public_key = signer.files.public_key;
    }

    Signer signer;
    test::TempFolder folder;
    test::HttpsTestServer server;
    DeploymentSettings settings;
    LauncherFolders folders{folder / "launcher", folder / "appdata", folder / "tmp"};
    std::atomic<std::uint64_t> package_bytes_sent{0};
    std::atomic<std::uint64_t> library_bytes_sent{0};
};

TEST_F(LyingServer, APackageAnnouncedLargerThanSignedGetsNothingWritten)
{
    fs::create_directories(folder / "launcher");
    NoEvents window;
    GameFolderGate gate;
    const auto outcome = download_gta_sa(settings, folders, window, gate);
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ(outcome->error(), package_check_failed_message);
    EXPECT_FALSE(fs::exists(folder / "launcher" / "gtasa.zip"));
    EXPECT_FALSE(fs::exists(folders.data_dir() / download_record_file_name));
    EXPECT_FALSE(fs::exists(folders.game_dir()));
}

TEST_F(LyingServer, ALibraryLongerThanSignedIsCutAtItsSignedSize)
{
    const ReleaseManifest manifest
        = parse_release_manifest(test::read_file(folder / "signed" / "release.json")).value();
    const fs::path library = folder / "game" / "samp.dll";
    fs::create_directories(library.parent_path());
    const auto ensured = ensure_samp_dll(settings, library, manifest.client_library);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), client_library_check_failed_message);
    EXPECT_FALSE(fs::exists(library));
    EXPECT_FALSE(fs::exists(fs::path(library).concat(".slv-new")));
    // What was read before the refusal: the signed size and at most a few of the server's
    // blocks in flight, never the endless stream.
    EXPECT_LT(library_bytes_sent.load(), manifest.client_library.size + std::uint64_t{16} * 1024 * 1024);
}

// A difference update whose range reply claims a part far larger than the ranges asked for:
// the part is refused before it is written, and the update comes whole instead.
TEST(LyingRanges, APartBeyondTheRangesAskedForIsNeverWritten)
{
    const Signer signer;
    test::TempFolder folder;
    std::string package;
    std::atomic<bool> lying{false};
    std::atomic<std::uint64_t> lie_bytes_sent{0};
    test::HttpsTestServer server;
    server.routes().Get(R"(/PC-Update1.5/(version_gta\.txt|release\.json(\.minisig)?|samp\.dll))",
        [&](const httplib::Request& request, httplib::Response& reply) {
            reply.set_content(test::read_file(folder / "published" / request.matches[1].str()), "text/plain");
        });
    server.routes().Get("/PC-Update1.5/gtasa.zip", [&](const httplib::Request& request, httplib::Response& reply) {
        const std::string range = request.get_header_value("Range");
        reply.set_header("ETag", "\"" + std::to_string(package.size()) + "-" + std::to_string(package[40]) + "\"");
        if (range.empty()) {
            reply.set_content(package, "application/zip");
        } else if (range.starts_with("bytes=-") || !lying) {
            // The package's end as asked for (the launcher asks for its end first), or honest ranges.
            reply.status = 206;
            const std::size_t tail = std::min<std::size_t>(std::stoul(range.substr(7)), package.size());
            const std::size_t from = range.starts_with("bytes=-") ? package.size() - tail : 0;
            const std::size_t to = range.starts_with("bytes=-") ? package.size() - 1 : package.size() - 1;
            reply.set_header("Content-Range",
                "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(package.size()));
            reply.set_content(package.substr(from, to - from + 1), "application/zip");
        } else {
            // One part of a hundred megabytes, said to be the start of a package that large.
            constexpr std::size_t claimed = std::size_t{100} * 1024 * 1024;
            reply.status = 206;
            reply.set_header("Content-Range", "bytes 0-" + std::to_string(claimed - 1) + "/" + std::to_string(claimed));
            // Sent chunked: the test server would otherwise cut a body of known length to the range.
            reply.set_chunked_content_provider("application/zip", [&](std::size_t offset, httplib::DataSink& sink) {
                const std::string zeros(64 * 1024, '\0');
                lie_bytes_sent += zeros.size();
                return offset < claimed && sink.write(zeros.data(), zeros.size());
            });
        }
    });
    server.start();
    DeploymentSettings settings = test::test_deployment(server.host());
    settings.release_public_key = signer.files.public_key;
    LauncherFolders folders{folder / "launcher", folder / "appdata", folder / "tmp"};
    fs::create_directories(folder / "launcher");
    const auto publish = [&](const std::string& version, std::uint64_t release, const std::string& changing) {
        package = test::make_archive([&](ZipWriter& w) {
            // The changed entry first, far from the package's end, which the launcher reads anyway.
            test::must(w.add("data/changing.cfg", changing, test::with_method(ZipMethod::stored)));
            test::must(w.add("gta_sa.exe", "MZ" + test::random_bytes(600'000, 1), test::with_method(ZipMethod::stored)));
        });
        test::write_file(folder / "published" / "gtasa.zip", package);
        test::write_file(folder / "published" / "samp.dll", "MZ" + test::random_bytes(4096, 2));
        test::write_file(folder / "published" / "version_gta.txt", version + "\n");
        signer.sign(folder / "published", version, release, server.host());
    };
    const auto update = [&]() -> std::string {
        NoEvents window;
        GameFolderGate gate;
        const auto outcome = download_gta_sa(settings, folders, window, gate);
        return !outcome ? "no outcome" : *outcome ? **outcome : outcome->error();
    };

    publish("1.0", 1, "first");
    ASSERT_EQ(update(), package_installed_message);
    publish("1.1", 2, "second");
    lying = true;
    ASSERT_EQ(update(), package_installed_message);
    EXPECT_EQ(test::read_file(folders.game_dir() / "data" / "changing.cfg"), "second");
    EXPECT_LT(lie_bytes_sent.load(), std::uint64_t{16} * 1024 * 1024);
}

TEST(SharedFolders, AGameFolderOthersMayWriteToIsRefusedByName)
{
    test::TempFolder folder;
    LauncherFolders folders{folder / "launcher", folder / "appdata", folder / "tmp"};
    for (const fs::path& shared : {folder / "launcher", folders.data_dir()}) {
        SCOPED_TRACE(shared.string());
        fs::create_directories(folder / "launcher");
        fs::create_directories(folders.data_dir());
        fs::permissions(shared, fs::perms::others_write, fs::perm_options::add);
        NoEvents window;
        GameFolderGate gate;
        // No server: the refusal comes before any request.
        const auto outcome = download_gta_sa(test::test_deployment("127.0.0.1:9"), folders, window, gate);
        ASSERT_TRUE(outcome && !*outcome);
        EXPECT_EQ(outcome->error(),
            std::string(shared_folder_message_start) + shared.string() + std::string(shared_folder_message_end));
        fs::permissions(shared, fs::perms::others_write, fs::perm_options::remove);
    }
}

} // namespace
} // namespace slv
