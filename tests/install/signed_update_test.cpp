// The package update with a release key, against a real nginx: what the community signed is
// installed, and everything else (a changed package, manifest or range, another key's signature,
// the older signature form, another channel's release, an older release, the same number for
// another manifest) is refused with the player's sentence, the installed game as it was and
// nothing unchecked left behind. The floor holds when the accepted release's record is lost or
// damaged, and a record that cannot be written fails the install until a later start settles it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "admin/release_tools.h"
#include "install/launcher_release.h"
#include "install/package_update.h"
#include "install/release_manifest.h"
#include "install/zip_writer.h"
#include "platform/launcher_build.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/environment.h"
#include "tests/support/launcher_release.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"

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

struct KeyPair {
    MinisignSecretKey secret;
    std::string public_key;
};

KeyPair make_key()
{
    const MinisignKeyFiles files = make_minisign_key_pair().value();
    return {parse_minisign_secret_key(files.secret_key).value(), files.public_key};
}

// Every file below a folder with its content: two installs are the same when their maps are.
std::map<std::string, std::string> folder_content(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        files[fs::relative(entry.path(), folder).generic_string()]
            = entry.is_regular_file() ? test::read_file(entry.path()) : std::string("<folder>");
    }
    return files;
}

// Runs a program to its end; its exit status, or -1 when it did not exit.
int run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string flip_byte(std::string bytes, std::size_t at)
{
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

// Public: the refusal cases below tamper through a reference to the fixture.
class SignedUpdate : public ::testing::Test {
public:
    SignedUpdate()
    {
        fs::create_directories(folder / "launcher");
        settings.release_public_key = key.public_key;
    }

    fs::path published(std::string_view file) const { return nginx.root() / "PC-Update1.5" / file; }

    // A package of `version` whose "data/changing.cfg" carries `changing`, published with its
    // manifest signed as release `release` by `signer`.
    std::string publish(const std::string& version, std::uint64_t release, const std::string& changing,
        const KeyPair* signer = nullptr)
    {
        const std::string package = test::make_archive([&](ZipWriter& w) {
            test::must(w.add("gta_sa.exe", "MZ" + test::random_bytes(200'000, 3), test::with_method(ZipMethod::stored)));
            test::must(w.add("data/", ""));
            test::must(w.add("data/changing.cfg", changing, test::with_method(ZipMethod::stored)));
            test::must(w.add("models/gta3.img", test::random_bytes(300'000, 4), test::with_method(ZipMethod::stored)));
        });
        test::write_file(published("gtasa.zip"), package);
        test::write_file(published("samp.dll"), library);
        test::write_file(published("version_gta.txt"), version + "\n");
        sign(version, release, signer);
        return package;
    }

    void sign(const std::string& version, std::uint64_t release, const KeyPair* signer = nullptr)
    {
        sign_for(release_channel(settings), version, release, signer);
    }

    void sign_for(const std::string& channel, const std::string& version, std::uint64_t release,
        const KeyPair* signer = nullptr)
    {
        ReleaseManifest manifest
            = describe_release(published("gtasa.zip"), published("samp.dll"), version, release, channel).value();
        manifest.launcher = launcher;
        const std::string text = release_manifest_text(manifest);
        test::write_file(published("release.json"), text);
        test::write_file(published("release.json.minisig"), minisign_sign((signer ? *signer : key).secret, text, "t"));
    }

    MinisignPublicKey public_key() const { return parse_minisign_public_key(key.public_key).value(); }

    Result<std::string> update()
    {
        NoEvents window;
        GameFolderGate gate;
        auto outcome = download_gta_sa(settings, folders, window, gate);
        return outcome ? *outcome : fail("no outcome");
    }

    // The installed game, its version and the launcher's records are what they were, and the
    // launcher folder holds nothing of the refused attempt.
    void expect_untouched(const std::map<std::string, std::string>& game_before, const std::string& version_before)
    {
        EXPECT_EQ(folder_content(folders.game_dir()), game_before);
        EXPECT_EQ(test::read_file(folders.installed_version_file()), version_before);
        for (const char* leftover : {"gtasa.zip", "gtasa.zip.parts", "Game Files.slv-new", "Game Files.slv-old"}) {
            EXPECT_FALSE(fs::exists(folder / "launcher" / leftover)) << leftover;
        }
    }

    test::NginxServer nginx;
    DeploymentSettings settings = test::test_deployment(nginx.host());
    KeyPair key = make_key();
    test::TempFolder folder;
    LauncherFolders folders{folder / "launcher", folder / "appdata", folder / "tmp"};
    const std::string library = "MZ" + test::random_bytes(2'199'552, 8);
    // The launcher the next signed release names, if any.
    std::optional<LauncherRelease> launcher;
};

class StatusRecorder : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override
    {
        if (event != play_status_event) {
            return;
        }
        if (payload.is_object()) {
            notices.push_back(payload.at("notice").get<std::string>());
        } else {
            statuses.push_back(payload.get<std::string>());
        }
    }
    std::vector<std::string> statuses;
    std::vector<std::string> notices;
};

TEST_F(SignedUpdate, InstallsWhatWasSignedAndThenOnlyTheDifference)
{
    publish("1.0", 1, "first");
    ASSERT_EQ(update(), std::string(package_installed_message));
    EXPECT_EQ(test::read_file(folders.game_dir() / "data" / "changing.cfg"), "first");
    // The accepted release is kept, checked again when read.
    const TrustedRelease kept = read_trusted_release(folders.data_dir(), public_key());
    ASSERT_TRUE(kept.accepted);
    EXPECT_EQ(kept.accepted->manifest.release, 1u);
    EXPECT_EQ(kept.floor, 1u);
    EXPECT_FALSE(kept.damaged);

    publish("1.1", 2, "second");
    ASSERT_EQ(update(), std::string(package_installed_message));
    EXPECT_EQ(test::read_file(folders.game_dir() / "data" / "changing.cfg"), "second");
    // The unchanged entries came from the installed folder: only a range of the package was sent.
    EXPECT_NE(nginx.access_log().find(" 206 "), std::string::npos);
    EXPECT_EQ(update(), std::string(already_up_to_date_message));
}

// A game installed by a launcher without the key (or before the community signed its releases)
// is checked once against the first signed release it meets: a changed file is fetched again,
// even though the version it is labelled with is the published one.
TEST_F(SignedUpdate, AGameInstalledBeforeSigningIsCheckedOnce)
{
    publish("1.0", 1, "first");
    settings.release_public_key.clear();
    ASSERT_EQ(update(), std::string(package_installed_message));
    const std::string genuine = test::read_file(folders.game_dir() / "gta_sa.exe");
    test::write_file(folders.game_dir() / "gta_sa.exe", flip_byte(genuine, 1000));

    settings.release_public_key = key.public_key;
    ASSERT_EQ(update(), std::string(package_installed_message));
    EXPECT_EQ(test::read_file(folders.game_dir() / "gta_sa.exe"), genuine);
    EXPECT_EQ(test::read_file(folders.installed_version_file()), "1.0");
    // Checked once: the accepted release now names what is installed.
    EXPECT_EQ(update(), std::string(already_up_to_date_message));
}

TEST_F(SignedUpdate, RefusesWhatTheCommunityDidNotSign)
{
    const KeyPair stranger = make_key();
    struct Case {
        const char* what;
        std::function<void(SignedUpdate&)> tamper;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        // The last byte: the directory no longer reads, so the whole package is fetched (a
        // changed byte in an entry that the difference reuses would never be fetched at all).
        {"a package with one byte changed",
            [](SignedUpdate& t) {
                const std::string package = test::read_file(t.published("gtasa.zip"));
                test::write_file(t.published("gtasa.zip"), flip_byte(package, package.size() - 1));
            },
            package_check_failed_message},
        {"a manifest changed after signing",
            [](SignedUpdate& t) {
                std::string text = test::read_file(t.published("release.json"));
                text.replace(text.find("\"release\": 2"), 12, "\"release\": 9");
                test::write_file(t.published("release.json"), text);
            },
            release_unverified_message},
        {"a signature by another key", [&](SignedUpdate& t) { t.sign("1.1", 2, &stranger); },
            release_unverified_message},
        {"no signature at all",
            [](SignedUpdate& t) { fs::remove(t.published("release.json.minisig")); }, release_unverified_message},
        {"a replayed older release", [](SignedUpdate& t) { t.sign("1.1", 0); }, release_rollback_message},
        {"a release signed for another channel of the community",
            [](SignedUpdate& t) { t.sign_for("beta.example.org/PC-Update1.5", "1.1", 2); },
            release_channel_mismatch_message},
        {"a manifest naming no channel",
            [](SignedUpdate& t) {
                const std::string channel_line = "  \"channel\": \"" + release_channel(t.settings) + "\",\n";
                std::string text = test::read_file(t.published("release.json"));
                text.erase(text.find(channel_line), channel_line.size());
                test::write_file(t.published("release.json"), text);
                test::write_file(t.published("release.json.minisig"), minisign_sign(t.key.secret, text, "t"));
            },
            release_unverified_message},
        {"a version that the release does not name",
            [](SignedUpdate& t) { test::write_file(t.published("version_gta.txt"), "1.2\n"); },
            release_version_mismatch_message},
    };
    publish("1.0", 1, "first");
    ASSERT_EQ(update(), std::string(package_installed_message));
    const auto game_before = folder_content(folders.game_dir());
    for (const Case& c : cases) {
        publish("1.1", 2, "second");
        c.tamper(*this);
        EXPECT_EQ(update(), tl::unexpected(std::string(c.message))) << c.what;
        expect_untouched(game_before, "1.0");
    }
}

TEST_F(SignedUpdate, TheSameNumberIsTakenAgainOnlyForTheSameManifest)
{
    publish("1.0", 1, "first");
    ASSERT_EQ(update(), std::string(package_installed_message));
    const auto game_before = folder_content(folders.game_dir());
    // The installed release's number on another manifest.
    publish("1.1", 1, "second");
    EXPECT_EQ(update(), tl::unexpected(std::string(release_rollback_message)));
    expect_untouched(game_before, "1.0");
    // The installed release itself, byte for byte.
    publish("1.0", 1, "first");
    EXPECT_EQ(update(), std::string(already_up_to_date_message));

    // A release that raised the floor but was not installed (its package was not the signed
    // one): its number is then taken only for its own manifest.
    const std::string package = publish("1.1", 2, "second");
    test::write_file(published("gtasa.zip"), flip_byte(package, package.size() - 1));
    EXPECT_EQ(update(), tl::unexpected(std::string(package_check_failed_message)));
    publish("1.1", 2, "other second");
    EXPECT_EQ(update(), tl::unexpected(std::string(release_rollback_message)));
    expect_untouched(game_before, "1.0");
    publish("1.1", 2, "second");
    EXPECT_EQ(update(), std::string(package_installed_message));
    EXPECT_EQ(test::read_file(folders.game_dir() / "data" / "changing.cfg"), "second");
}

TEST_F(SignedUpdate, TakesMinisignsOwnSignatureAndRefusesItsOlderForm)
{
    const fs::path minisign = "/usr/bin/minisign";
    ASSERT_TRUE(fs::exists(minisign)) << "minisign is missing: run scripts/install-deps.sh";
    const fs::path public_file = folder / "minisign.pub";
    const fs::path secret_file = folder / "minisign.key";
    ASSERT_EQ(run({minisign.string(), "-G", "-W", "-p", public_file.string(), "-s", secret_file.string()}), 0);
    settings.release_public_key = test::read_file(public_file);
    const auto sign_with_minisign = [&](const std::string& version, std::uint64_t release, bool older_form) {
        sign(version, release);
        std::vector<std::string> args
            = {minisign.string(), "-S", "-s", secret_file.string(), "-m", published("release.json").string()};
        if (older_form) {
            args.push_back("-l");
        }
        ASSERT_EQ(run(args), 0);
    };
    publish("1.0", 1, "first");
    sign_with_minisign("1.0", 1, false);
    ASSERT_EQ(update(), std::string(package_installed_message));
    const auto game_before = folder_content(folders.game_dir());
    publish("1.1", 2, "second");
    sign_with_minisign("1.1", 2, true);
    EXPECT_EQ(update(), tl::unexpected(std::string(release_unverified_message)));
    expect_untouched(game_before, "1.0");
}

TEST_F(SignedUpdate, ALostOrDamagedAcceptedReleaseNeverLetsAnOlderOneIn)
{
    const fs::path record = folders.data_dir() / trusted_release_record_name;
    const KeyPair stranger = make_key();
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"the record deleted", [&] { fs::remove(record); }},
        {"the record cut short", [&] { fs::resize_file(record, fs::file_size(record) - 10); }},
        {"the record emptied", [&] { test::write_file(record, ""); }},
        {"the record's signature by another key",
            [&] {
                const TrustedReleaseTexts texts = parse_trusted_release_record(test::read_file(record)).value();
                test::write_file(record,
                    trusted_release_record_text({texts.manifest, minisign_sign(stranger.secret, texts.manifest, "t")}));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder / "launcher");
        fs::remove_all(folder / "appdata");
        fs::create_directories(folder / "launcher");
        publish("1.0", 1, "first");
        ASSERT_EQ(update(), std::string(package_installed_message));
        publish("1.1", 2, "second");
        ASSERT_EQ(update(), std::string(package_installed_message));
        const auto game_before = folder_content(folders.game_dir());
        c.damage();
        const TrustedRelease kept = read_trusted_release(folders.data_dir(), public_key());
        EXPECT_TRUE(kept.damaged);
        EXPECT_EQ(kept.floor, 2u);
        // The first release again, exactly as the community signed it then.
        publish("1.0", 1, "first");
        EXPECT_EQ(update(), tl::unexpected(std::string(release_rollback_message)));
        expect_untouched(game_before, "1.1");
        // The floor's own release is still taken, and recorded again.
        publish("1.1", 2, "second");
        EXPECT_EQ(update(), std::string(already_up_to_date_message));
        const TrustedRelease settled = read_trusted_release(folders.data_dir(), public_key());
        ASSERT_TRUE(settled.accepted);
        EXPECT_EQ(settled.accepted->manifest.release, 2u);
        EXPECT_FALSE(settled.damaged);
    }
}

TEST_F(SignedUpdate, ARecordThatCannotBeWrittenFailsTheInstallAndALaterStartSettlesIt)
{
    const fs::path record = folders.data_dir() / trusted_release_record_name;
    // A folder in the record's place: no rename can put a file there.
    const auto block_record = [&] {
        fs::remove(record);
        fs::create_directories(record / "blocked");
    };
    const auto unblock_record = [&] { fs::remove_all(record); };

    publish("1.0", 1, "first");
    ASSERT_EQ(update(), std::string(package_installed_message));

    // Up to date, with the release re-signed as the next one: its record cannot be written.
    sign("1.0", 2);
    block_record();
    EXPECT_EQ(update(), tl::unexpected(std::string(release_record_unwritable_message)));
    unblock_record();
    EXPECT_EQ(update(), std::string(already_up_to_date_message));
    EXPECT_EQ(read_trusted_release(folders.data_dir(), public_key()).accepted->manifest.release, 2u);

    // A new version: installed, but not finished while its release is not recorded.
    publish("1.1", 3, "second");
    block_record();
    EXPECT_EQ(update(), tl::unexpected(std::string(release_record_unwritable_message)));
    EXPECT_NE(test::read_file(folders.installed_version_file()), "1.1");
    EXPECT_EQ(read_trusted_release(folders.data_dir(), public_key()).floor, 3u);
    unblock_record();
    EXPECT_EQ(update(), std::string(package_installed_message));
    EXPECT_EQ(test::read_file(folders.game_dir() / "data" / "changing.cfg"), "second");
    EXPECT_EQ(test::read_file(folders.installed_version_file()), "1.1");
    const TrustedRelease kept = read_trusted_release(folders.data_dir(), public_key());
    ASSERT_TRUE(kept.accepted);
    EXPECT_EQ(kept.accepted->manifest.release, 3u);
    EXPECT_FALSE(kept.damaged);
    EXPECT_FALSE(fs::exists(folder / "launcher" / "Game Files.slv-old"));
}

TEST_F(SignedUpdate, TheNextStartRemovesWhatKilledWritesOfTheAcceptedReleaseLeft)
{
    publish("1.0", 1, "first");
    ASSERT_EQ(update(), std::string(package_installed_message));
    const std::vector<fs::path> leftovers = {
        folders.data_dir() / (std::string(trusted_release_record_name) + ".tmp-a1b2c3"),
        folders.data_dir() / (std::string(release_floor_file_name) + ".tmp-d4e5f6"),
        folders.data_dir() / (std::string(legacy_trusted_release_file_name) + ".tmp-070809"),
        folders.data_dir() / (std::string(legacy_trusted_release_signature_name) + ".tmp-0a0b0c"),
    };
    for (const fs::path& leftover : leftovers) {
        test::write_file(leftover, "cut short");
    }
    EXPECT_EQ(update(), std::string(already_up_to_date_message));
    for (const fs::path& leftover : leftovers) {
        EXPECT_FALSE(fs::exists(leftover)) << leftover;
    }
}

TEST_F(SignedUpdate, RefusesADifferenceWhoseFetchedEntryWasAltered)
{
    publish("1.0", 1, "first entry text");
    ASSERT_EQ(update(), std::string(package_installed_message));
    const auto game_before = folder_content(folders.game_dir());
    // The new package as signed, then served with the changed entry's stored bytes altered: the
    // range the launcher fetches carries it, and so does the whole package it falls back to.
    std::string package = publish("1.1", 2, "other entry text");
    package.replace(package.find("other entry"), 5, "OTHER");
    // The reader checks each entry's CRC-32: the alteration carries a matching one in both the
    // local header and the directory, so that only the signature can tell.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("OTHER entry text"), 16));
    const std::size_t local_name = package.find("data/changing.cfg");
    const std::size_t directory_name = package.find("data/changing.cfg", local_name + 1);
    test::patch32(package, local_name - 30 + 14, crc);
    test::patch32(package, directory_name - 46 + 16, crc);
    test::write_file(published("gtasa.zip"), package);
    EXPECT_EQ(update(), tl::unexpected(std::string(package_check_failed_message)));
    // The difference was tried first, and its fetched entry refused.
    EXPECT_NE(nginx.access_log().find(" 206 "), std::string::npos);
    expect_untouched(game_before, "1.0");
}

TEST_F(SignedUpdate, WithoutAKeyTheServerIsTrustedAsBefore)
{
    settings.release_public_key.clear();
    publish("1.0", 1, "first");
    fs::remove(published("release.json"));
    fs::remove(published("release.json.minisig"));
    EXPECT_EQ(update(), std::string(package_installed_message));
}

TEST_F(SignedUpdate, AnUnreadableKeyIsTheLaunchersFaultNotTheServers)
{
    settings.release_public_key.clear();
    settings.release_public_key_file = (folder / "missing.pub").string();
    publish("1.0", 1, "first");
    EXPECT_EQ(update(), tl::unexpected(std::string(release_key_unusable_message)));
    EXPECT_FALSE(fs::exists(folders.game_dir()));
}

} // namespace
} // namespace slv

namespace slv {
namespace {

// A community stops launchers below a version: they refuse PLAY before anything is fetched or
// recorded, and once they may play again a newer launcher is named where apt brings it.
TEST_F(SignedUpdate, ALauncherBelowTheLowestVersionRefusesPlayAndANewerOneIsNamed)
{
    const std::string running(platform::running_launcher_version());
    launcher = test::launcher_release("999.0.0", "999.0.0");
    publish("1.0", 1, "first");
    EXPECT_EQ(update(), fail(std::string(launcher_too_old_message)));
    EXPECT_FALSE(fs::exists(folders.game_dir()));
    EXPECT_EQ(read_trusted_release(folders.data_dir(), public_key()).floor, 0u);
    EXPECT_EQ(nginx.access_log().find("gtasa.zip"), std::string::npos);

    // The running version itself may play; the release still names a newer launcher.
    launcher = test::launcher_release("999.0.0", running);
    sign("1.0", 2);
    StatusRecorder window;
    GameFolderGate gate;
    const auto outcome = download_gta_sa(settings, folders, window, gate);
    ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "no outcome");
    EXPECT_EQ(**outcome, package_installed_message);
    const std::vector<std::string> named
        = {std::string(newer_launcher_status_start) + "999.0.0" + std::string(newer_launcher_status_end)};
    if (platform::launcher_update_road() == platform::LauncherUpdateRoad::debian_package) {
        EXPECT_EQ(window.notices, named);
    } else {
        EXPECT_TRUE(window.notices.empty());
    }
    EXPECT_TRUE(window.statuses.empty());

    // A release whose launcher is this one names nothing.
    launcher = test::launcher_release(running, running);
    sign("1.0", 3);
    StatusRecorder quiet;
    ASSERT_TRUE(download_gta_sa(settings, folders, quiet, gate));
    EXPECT_TRUE(quiet.statuses.empty());
    EXPECT_TRUE(quiet.notices.empty());
}

} // namespace
} // namespace slv
