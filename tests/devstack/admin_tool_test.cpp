// The maintainers' tool, run as a program: the player count of a stack's game server, the
// launcher's extraction of the stack's package, the ModLoader figure of its pack, and the
// launcher's verdict on a game folder or a package; and the community's apt repository, checked
// with Debian's own tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>

#include "core/text.h"
#include "install/game_package.h"
#include "install/release_manifest.h"
#include "platform/sha256.h"
#include "install/zip_writer.h"
#include "tests/devstack/child_process.h"
#include "tests/support/environment.h"
#include "tests/support/loopback.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

// Gives a test its own temporary folder, so the stacks, packages and keys of one test cannot meet
// those of another. Proxy settings are cleared once, before the first test runs, because the tests
// reach their stack through loopback addresses.
class AdminTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { clear_proxy_environment(); }
    TempFolder m_dir;
};

TEST_F(AdminTool, PopulationShowsWhatTheLauncherWouldShow)
{
    copy_prepared_state(m_dir / "state");
    // The two numbers differ so that a swap would show: 7 players and 64 slots must come back as
    // "7 / 64" and a line end, with nothing around them.
    StackProcess stack(m_dir / "state", {"--players", "7", "--slots", "64"});
    // The port is read from the running stack, so the process has to be up before the address can
    // be put together.
    const std::string host = "127.0.0.1:" + std::to_string(stack.ports().update);

    const auto run = run_program(admin_program(), {"population", host, "--ca", stack.ca_file().string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "7 / 64\n");

    // The launcher's error texts, as the page would get them.
    const auto refused = run_program(admin_program(), {"population", "127.0.0.1:" + std::to_string(closed_loopback_port()),
                                                       "--ca", stack.ca_file().string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Unable to fetch ipdanport config for player count.\n");
    // A failure leaves standard output empty, so a caller that reads the count from there cannot
    // take an error text for a figure.
    EXPECT_TRUE(refused.out.empty());

    // The host is the one that answered above, so the missing CA file alone has to make this run
    // fail.
    const auto no_ca = run_program(admin_program(), {"population", host, "--ca", (m_dir / "missing.pem").string()});
    EXPECT_EQ(no_ca.exit_code, 1);
    EXPECT_NE(no_ca.err.find("does not exist"), std::string::npos) << no_ca.err;
}

TEST_F(AdminTool, ExtractUnpacksAsTheLauncherDoes)
{
    copy_prepared_state(m_dir / "state");
    // If the copied state holds no published package, a stack is started in the folder to make
    // one. The object lives only inside this block, so that stack is gone again before the package
    // is read.
    if (!fs::exists(m_dir / "state" / "package" / "published" / "gtasa.zip")) {
        StackProcess make_state(m_dir / "state");
    }
    const fs::path package = m_dir / "state" / "package" / "published" / "gtasa.zip";
    const auto run = run_program(admin_program(), {"extract", package.string(), (m_dir / "Game Files").string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("extracted"), std::string::npos);
    // The package was made from the files under "tree", so the extracted library has to equal the
    // one there byte for byte.
    EXPECT_EQ(read_file(m_dir / "Game Files" / "samp.dll"),
              read_file(m_dir / "state" / "package" / "tree" / "samp.dll"));

    struct Case {
        const char* what;
        std::string content;
        std::string message;
    };
    // Two kinds of damage get two messages. An empty file has no header to read, while 100 bytes
    // of 'x' are long enough for the 22-byte end record of a Zip archive but contain none.
    const std::vector<Case> broken = {
        {"empty", "", "invalid Zip archive: Invalid zip header\n"},
        {"no central directory", std::string(100, 'x'), "invalid Zip archive: Could not find central directory end\n"},
    };
    for (const auto& c : broken) {
        write_file(m_dir / "broken.zip", c.content);
        const auto failed = run_program(admin_program(), {"extract", (m_dir / "broken.zip").string(), (m_dir / "out").string()});
        EXPECT_EQ(failed.exit_code, 1) << c.what;
        EXPECT_EQ(failed.err, c.message) << c.what;
    }
    // A file that cannot be opened gives the system's own error text, without the "invalid Zip
    // archive" prefix of the cases above.
    const auto missing = run_program(admin_program(), {"extract", (m_dir / "none.zip").string(), (m_dir / "out").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "No such file or directory\n");
}

TEST_F(AdminTool, ModloaderSizeIsTheFigureToPublish)
{
    // The sizes add up to a round figure: 1000 bytes here and 24 in the subfolder make 1024, so a
    // count that stayed in the top folder would print 1000.
    write_file(m_dir / "SLV Mod" / "a.txd", std::string(1000, 'a'));
    write_file(m_dir / "SLV Mod" / "cars" / "b.dff", std::string(24, 'b'));
    // The link must not count. If it were followed, the 1000 bytes of a.txd would be added twice
    // and the figure would be 2024.
    fs::create_symlink(m_dir / "SLV Mod" / "a.txd", m_dir / "SLV Mod" / "link.txd");
    const auto run = run_program(admin_program(), {"modloader-size", (m_dir / "SLV Mod").string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "1024\n");

    // An empty folder is a valid pack of 0 bytes, which is why a folder that does not exist has to
    // be told apart from it below.
    fs::create_directories(m_dir / "empty");
    EXPECT_EQ(run_program(admin_program(), {"modloader-size", (m_dir / "empty").string()}).out, "0\n");

    // A mistyped name must end in an error and not in "0", because that figure could then be
    // published for a pack that was never measured.
    const auto typo = run_program(admin_program(), {"modloader-size", (m_dir / "SLV Mdo").string()});
    EXPECT_EQ(typo.exit_code, 1);
    EXPECT_NE(typo.err.find("is not a folder"), std::string::npos) << typo.err;
}

// A game folder the rules accept but for one plugin that is not on the ASI allowlist.
void folder_with_unlisted_asi(const fs::path& game)
{
    fs::create_directories(game / "CustomSAA2");
    // resize_file works on an existing file, so an empty one is created and closed first. Growing
    // it gives the length of 10469934 bytes, filled with zeros, without writing that content here.
    std::ofstream(game / "CustomSAA2" / "all.txd").close();
    fs::resize_file(game / "CustomSAA2" / "all.txd", 10469934);
    write_file(game / "Aimbot.asi", "made-up plugin");
}

// The verdict goes to standard output, for a refusal as well as for OK, while a mistake such as a
// wrong path is reported on standard error. The exit code is 0 for OK and 1 for both of the
// others, so the tests look at the stream too.
TEST_F(AdminTool, ValidateGivesThePlayersVerdict)
{
    copy_prepared_state(m_dir / "state");
    StackProcess stack(m_dir / "state");
    const std::string host = "127.0.0.1:" + std::to_string(stack.ports().update);
    const fs::path package = stack.state_dir() / "package" / "published" / "gtasa.zip";
    // The same options are appended to the package's and the folder's arguments, so both are
    // measured against the figure of this one stack.
    const std::vector<std::string> from_stack = {"--update-host", host, "--ca", stack.ca_file().string()};

    // The stack's own package passes, checked against the figure the stack publishes.
    auto args = std::vector<std::string>{"validate-package", package.string()};
    args.insert(args.end(), from_stack.begin(), from_stack.end());
    const auto packaged = run_program(admin_program(), args);
    EXPECT_EQ(packaged.exit_code, 0) << packaged.err;
    EXPECT_EQ(packaged.out, "OK\n");

    // The folder is unpacked by calling the library in this process, not by the tool. The checks
    // below need its files, so a failure here ends the test.
    ASSERT_TRUE(extract_game_package(package, m_dir / "Game Files"));
    args = {"validate", (m_dir / "Game Files").string()};
    args.insert(args.end(), from_stack.begin(), from_stack.end());
    const auto folder = run_program(admin_program(), args);
    EXPECT_EQ(folder.exit_code, 0) << folder.err;
    EXPECT_EQ(folder.out, "OK\n");

    // A published figure that does not match gives the player's pack message.
    const auto other_figure = run_program(
        admin_program(), {"validate", (m_dir / "Game Files").string(), "--modloader-size", "1"});
    // This is the folder that has just passed. Replacing the stack's figure by 1 is the one
    // change, so the refusal can come from nothing else.
    EXPECT_EQ(other_figure.exit_code, 1);
    EXPECT_EQ(other_figure.out, "Folder 'SLV Mod' Jangan tambah buang fail dalam folder ini.\n");

    folder_with_unlisted_asi(m_dir / "plain");
    // Neither a figure nor a host is given, and this folder has no 'SLV Mod', so the verdict has
    // to come from the plugin.
    const auto refused = run_program(admin_program(), {"validate", (m_dir / "plain").string()});
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_EQ(refused.out, "ASI 'Aimbot.asi' tidak dibenarkan.\n");

    // The same folder as a package.
    {
        // The writer lives in a block of its own, so it has finished and is destroyed before the
        // tool opens the file.
        auto writer = ZipWriter::create_file(m_dir / "unlisted.zip");
        ASSERT_TRUE(writer) << writer.error();
        const std::string plugin = "made-up plugin";
        // The content is produced piece by piece, so the 10469934 zero bytes never have to be held
        // in memory as one string. The size has to agree with the folder version, or the package
        // could be refused for another reason than the plugin.
        ASSERT_TRUE(writer->add_generated("CustomSAA2/all.txd", 10469934,
            [](std::span<char> piece) { std::memset(piece.data(), 0, piece.size()); }));
        // The copy starts at the beginning of the text on each call, which fits content asked for
        // in a single piece, as these 14 bytes are short enough to be. Longer text would need a
        // running offset.
        ASSERT_TRUE(writer->add_generated("Aimbot.asi", plugin.size(),
            [&plugin](std::span<char> piece) { std::memcpy(piece.data(), plugin.data(), piece.size()); }));
        ASSERT_TRUE(writer->finish());
    }
    const auto refused_package
        = run_program(admin_program(), {"validate-package", (m_dir / "unlisted.zip").string()});
    EXPECT_EQ(refused_package.exit_code, 1) << refused_package.err;
    // The words are the same as for the folder, so a player's refusal does not depend on the form
    // in which the files were checked.
    EXPECT_EQ(refused_package.out, "ASI 'Aimbot.asi' tidak dibenarkan.\n");

    const auto typo = run_program(admin_program(), {"validate", (m_dir / "Game Flies").string()});
    EXPECT_EQ(typo.exit_code, 1);
    EXPECT_NE(typo.err.find("is not a folder"), std::string::npos) << typo.err;
}

// Each package has five files of 100 KB that do not compress; NEW changes the first, which lies
// before the 256 KiB end that every update fetches.
TEST_F(AdminTool, DiffCountsWhatAPlayerDownloads)
{
    // Builds a package whose bytes depend on the seed alone, so two calls differ just where the
    // seed is used. The entries are stored without compression, which keeps the number of bytes to
    // download predictable.
    auto write_package = [&](const fs::path& path, std::uint32_t changed_seed) {
        ZipEntryOptions stored;
        stored.method = ZipMethod::stored;
        ZipWriter w;
        for (std::uint32_t i = 0; i < 5; ++i) {
            std::string content(100'000, '\0');
            // Entry 0 takes the caller's seed and the others take 2 to 5 from their index, so f1
            // to f4 are identical in both packages.
            std::uint32_t x = i == 0 ? changed_seed : i + 1;
            for (char& c : content) {
                // The product wraps at 32 bits and the top byte is used, as the low bits of such a
                // generator repeat quickly. Seed 3 gives 1018897798 and the first byte 60; seed 77
                // gives 1142072648 and the first byte 68.
                x = x * 1664525u + 1013904223u;
                c = static_cast<char>(x >> 24);
            }
            // An ASSERT leaves just this lambda, not the test, and works here because the lambda
            // returns nothing.
            ASSERT_TRUE(w.add("data/f" + std::to_string(i) + ".bin", content, stored));
        }
        ASSERT_TRUE(w.finish());
        write_file(path, w.bytes());
    };
    write_package(m_dir / "old.zip", 3);
    write_package(m_dir / "new.zip", 77);
    // The package is a little over 500,000 bytes long, so its last 262,144 bytes start near
    // 238,000, inside f2. The first entry ends near 100,000 and is well outside them.
    const auto size = fs::file_size(m_dir / "new.zip");

    // A package compared with itself needs no entry, yet the 256 * 1024 = 262144 bytes at its end
    // are still counted, because an update has to read the directory to learn that nothing
    // changed.
    const auto same = run_program(admin_program(), {"diff", (m_dir / "old.zip").string(), (m_dir / "old.zip").string()});
    EXPECT_EQ(same.exit_code, 0) << same.err;
    EXPECT_NE(same.out.find("entries: 0 bytes for 0 of 5 entries"), std::string::npos) << same.out;
    EXPECT_NE(same.out.find("directory: 262144 bytes"), std::string::npos) << same.out;

    const auto changed = run_program(admin_program(), {"diff", (m_dir / "old.zip").string(), (m_dir / "new.zip").string()});
    EXPECT_EQ(changed.exit_code, 0) << changed.err;
    EXPECT_NE(changed.out.find("of the " + std::to_string(size) + "-byte package"), std::string::npos) << changed.out;
    unsigned long long entry_bytes = 0;
    const auto at = changed.out.find("entries: ");
    // The position is checked before it is added to the text's pointer; npos as an offset would
    // point outside the string.
    ASSERT_NE(at, std::string::npos) << changed.out;
    ASSERT_EQ(std::sscanf(changed.out.c_str() + at, "entries: %llu bytes for 1 of 5 entries", &entry_bytes), 1) << changed.out;
    // The one entry's data and local header.
    EXPECT_GT(entry_bytes, 100'000u);
    // A local header is 30 bytes and the name "data/f0.bin" adds 11, so about 100,041 bytes are
    // expected. The bounds leave room for a small extra field but not for a second entry.
    EXPECT_LT(entry_bytes, 100'100u);

    // Only the old package is missing, and its name has to appear in the error so that the
    // maintainer knows which of the two paths is wrong.
    const auto broken = run_program(admin_program(), {"diff", (m_dir / "missing.zip").string(), (m_dir / "new.zip").string()});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_NE(broken.err.find("missing.zip"), std::string::npos);
}

// The steps share one manifest and one signature file beside it. Signing again replaces the
// signature, so the order decides whose key fits: first ours, then minisign's, and after the last
// change to the manifest neither.
TEST_F(AdminTool, ReleasesAreSignedAndCheckedAsMinisignDoesInBothDirections)
{
    const fs::path minisign = "/usr/bin/minisign";
    // A missing minisign fails the test instead of skipping it, since agreement with that program
    // is what is being checked.
    ASSERT_TRUE(fs::exists(minisign)) << "minisign is missing: run scripts/install-deps.sh";
    // The folder's name matters: it becomes the part after the slash in the manifest's channel.
    const fs::path folder = m_dir / "PC-Update1.5";
    fs::create_directories(folder);
    ZipWriter w;
    ASSERT_TRUE(w.add("gta_sa.exe", "MZ game"));
    // The folder entry counts as an entry of its own, which makes three in total and puts
    // handling.cfg at index 2.
    ASSERT_TRUE(w.add("data/", ""));
    ASSERT_TRUE(w.add("data/handling.cfg", "handling"));
    ASSERT_TRUE(w.finish());
    write_file(folder / "gtasa.zip", w.bytes());
    write_file(folder / "samp.dll", "MZ library");
    // The leading space and the line end must not reach the manifest, where the version is
    // expected as "1.4".
    write_file(folder / "version_gta.txt", " 1.4\r\n");
    const std::string manifest_file = (folder / "release.json").string();
    auto admin = [&](const std::vector<std::string>& args) { return run_program(admin_program(), args); };
    auto tool = [&](const std::vector<std::string>& args) { return run_program(minisign, args); };

    // The manifest of the update folder, numbered as given.
    for (const std::uint64_t release : {std::uint64_t{1}, std::uint64_t{2}}) {
        // The host is written with capitals on purpose. The channel must hold it in lower case, so
        // that two spellings of a host do not become two channels.
        const auto made = admin({"release", folder.string(), "--update-host", "Updates.Example.org",
            "--release", std::to_string(release)});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const auto manifest = parse_release_manifest(read_file(manifest_file));
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->release, release);
        EXPECT_EQ(manifest->channel, "updates.example.org/PC-Update1.5");
        EXPECT_EQ(manifest->version, "1.4");
        // The digests are worked out again from the files on disk and from the literal contents,
        // not copied from the tool's output.
        EXPECT_EQ(manifest->package.sha256, platform::sha256(read_file(folder / "gtasa.zip")));
        EXPECT_EQ(manifest->client_library.sha256, platform::sha256("MZ library"));
        // The count is asserted first, because index 2 below would otherwise read past the end of
        // a shorter list.
        ASSERT_EQ(manifest->entries.size(), 3u);
        EXPECT_EQ(manifest->entries[2].name, "data/handling.cfg");
        EXPECT_EQ(manifest->entries[2].sha256, platform::sha256("handling"));
    }

    // Our key and signature, checked by minisign; a key is never written over.
    const std::string ours_pub = (m_dir / "ours.pub").string();
    const std::string ours_key = (m_dir / "ours.key").string();
    ASSERT_EQ(admin({"keygen", "-p", ours_pub, "-s", ours_key}).exit_code, 0);
    // The mask keeps the three group bits, so the comparison holds when the group may neither
    // read, write nor run the secret key file.
    EXPECT_EQ(fs::status(ours_key).permissions() & fs::perms::group_all, fs::perms::none);
    // The same two paths are used again, so this has to fail. The signature made next with
    // ours.key and checked with ours.pub then shows that the pair still fits together.
    EXPECT_EQ(admin({"keygen", "-p", ours_pub, "-s", ours_key}).exit_code, 1);
    ASSERT_EQ(admin({"sign", "-s", ours_key, manifest_file}).exit_code, 0);
    const auto checked = tool({"-Vm", manifest_file, "-p", ours_pub});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

    // minisign's key and signature, checked by us; and ours made with minisign's secret key.
    const std::string theirs_pub = (m_dir / "theirs.pub").string();
    const std::string theirs_key = (m_dir / "theirs.key").string();
    // -W makes a key without a password, so neither minisign nor the tool has to ask for one
    // during the test.
    ASSERT_EQ(tool({"-G", "-W", "-p", theirs_pub, "-s", theirs_key}).exit_code, 0);
    // This replaces the signature our tool made. The text after -t is covered by the signature as
    // well, and is looked for in the output of verify below.
    ASSERT_EQ(tool({"-S", "-s", theirs_key, "-m", manifest_file, "-t", "release two"}).exit_code, 0);
    const auto verified = admin({"verify", "-p", theirs_pub, manifest_file});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_NE(verified.out.find("Trusted comment: release two"), std::string::npos) << verified.out;
    // The manifest is intact, but the signature beside it now belongs to the other key, so our
    // public key must be refused.
    EXPECT_EQ(admin({"verify", "-p", ours_pub, manifest_file}).exit_code, 1);
    // The tool has to read a secret key file written by minisign, and the result must satisfy
    // minisign again under the same public key.
    ASSERT_EQ(admin({"sign", "-s", theirs_key, "-t", "by slv-admin", manifest_file}).exit_code, 0);
    EXPECT_EQ(tool({"-Vm", manifest_file, "-p", theirs_pub}).exit_code, 0);

    // One byte changed after signing: neither tool accepts it.
    std::string text = read_file(manifest_file);
    // Flipping the lowest bit always gives a different byte and keeps the length, so '4' would
    // become '5'. A failure can then not be put down to a changed file size.
    text[text.size() / 2] = static_cast<char>(text[text.size() / 2] ^ 1);
    write_file(manifest_file, text);
    EXPECT_EQ(admin({"verify", "-p", theirs_pub, manifest_file}).exit_code, 1);
    EXPECT_NE(tool({"-Vm", manifest_file, "-p", theirs_pub}).exit_code, 0);
}

// Checks the optional launcher part of a release: both systems' files, one alone, none, and the
// combinations that are refused. The runs write the same release.json one after another, so each
// result has to be read before the next run.
TEST_F(AdminTool, AReleaseNamesTheLauncherFilesItIsGiven)
{
    const fs::path folder = m_dir / "PC-Update1.5";
    fs::create_directories(folder);
    ZipWriter w;
    ASSERT_TRUE(w.add("gta_sa.exe", "MZ game"));
    ASSERT_TRUE(w.finish());
    write_file(folder / "gtasa.zip", w.bytes());
    write_file(folder / "samp.dll", "MZ library");
    write_file(folder / "version_gta.txt", "1.4\n");
    // The contents are short so that their sizes can be checked by hand: 12 bytes for the
    // installer and 14 for the Debian package, its line end included.
    write_file(folder / "SolvaneRoleplayLauncher-0.2.0-setup.exe", "MZ installer");
    write_file(folder / "solvane-roleplay-launcher_0.2.0_amd64.deb", "!<arch>\ndebian");
    const std::string setup = (folder / "SolvaneRoleplayLauncher-0.2.0-setup.exe").string();
    const std::string deb = (folder / "solvane-roleplay-launcher_0.2.0_amd64.deb").string();
    // The arguments common to the runs are kept here, and a case adds its own options. Number 3
    // can be used again and again because no public key is given and so no earlier release is
    // compared.
    auto admin = [&](std::vector<std::string> options) {
        std::vector<std::string> args = {"release", folder.string(), "--update-host", "updates.example.org", "--release", "3"};
        args.insert(args.end(), options.begin(), options.end());
        return run_program(admin_program(), args);
    };
    const auto made = admin({"--launcher-version", "0.2.0", "--launcher-windows", setup, "--launcher-debian", deb,
        "--lowest-launcher-version", "0.1.5"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const ReleaseManifest manifest = parse_release_manifest(read_file(folder / "release.json")).value();
    // The launcher part is optional in the manifest, so its presence is asserted before it is
    // used; the same goes for the two systems two lines below.
    ASSERT_TRUE(manifest.launcher);
    EXPECT_EQ(manifest.launcher->version, "0.2.0");
    ASSERT_TRUE(manifest.launcher->windows && manifest.launcher->debian);
    // The manifest holds the bare file name although the tool was given a full path, so the
    // maintainer's own folders do not end up in the published release.
    EXPECT_EQ(manifest.launcher->windows->file,
        (SignedFile{"SolvaneRoleplayLauncher-0.2.0-setup.exe", 12, platform::sha256("MZ installer")}));
    EXPECT_EQ(manifest.launcher->windows->lowest_version, "0.1.5");
    EXPECT_EQ(manifest.launcher->debian->file,
        (SignedFile{"solvane-roleplay-launcher_0.2.0_amd64.deb", 14, platform::sha256("!<arch>\ndebian")}));

    // One system's file alone; without a lowest version every launcher may play.
    ASSERT_EQ(admin({"--launcher-version", "0.2.0", "--launcher-debian", deb}).exit_code, 0);
    const ReleaseManifest debian_only = parse_release_manifest(read_file(folder / "release.json")).value();
    EXPECT_FALSE(debian_only.launcher->windows);
    // "0" stands for no lower limit, and is written out when the option is left out.
    EXPECT_EQ(debian_only.launcher->debian->lowest_version, "0");
    // Without launcher options the release names no launcher.
    ASSERT_EQ(admin({}).exit_code, 0);
    EXPECT_FALSE(parse_release_manifest(read_file(folder / "release.json"))->launcher);

    struct Refusal {
        const char* what;
        std::vector<std::string> options;
        int exit_code;
        const char* says;
    };
    // Code 2 marks a wrong combination of options and code 1 a value or file that was examined and
    // refused. In the fourth case 0.3 is above 0.2.0, so the lowest version would shut out the
    // very launcher being released.
    const std::vector<Refusal> refusals = {
        {"files without the version", {"--launcher-windows", setup}, 2, "--launcher-version"},
        {"a version without files", {"--launcher-version", "0.2.0"}, 1, "Windows installer"},
        {"a version that is not one", {"--launcher-version", "0.2.0-rc1", "--launcher-windows", setup}, 1, "0.2.0-rc1"},
        {"a lowest version above the version",
            {"--launcher-version", "0.2.0", "--launcher-windows", setup, "--lowest-launcher-version", "0.3"}, 1,
            "no launcher could play"},
        {"a missing file", {"--launcher-version", "0.2.0", "--launcher-debian", deb + ".missing"}, 1, ".missing"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        // The manifest is read anew before each run and compared afterwards, so a refused release
        // has to leave the file from the last successful one untouched.
        const std::string before = read_file(folder / "release.json");
        const auto run = admin(r.options);
        EXPECT_EQ(run.exit_code, r.exit_code) << run.err;
        EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
        EXPECT_EQ(read_file(folder / "release.json"), before);
    }
}

// Follows one channel from its first release to the highest number. The previous number is
// accepted only from a manifest whose signature fits the given key, so a new manifest has to be
// signed before the next one can build on it.
TEST_F(AdminTool, ReleaseNumbersFollowOnlyAReleaseSignedByTheCommunitysKey)
{
    const fs::path minisign = "/usr/bin/minisign";
    ASSERT_TRUE(fs::exists(minisign)) << "minisign is missing: run scripts/install-deps.sh";
    const fs::path folder = m_dir / "PC-Update1.5";
    fs::create_directories(folder);
    ZipWriter w;
    ASSERT_TRUE(w.add("gta_sa.exe", "MZ game"));
    ASSERT_TRUE(w.finish());
    write_file(folder / "gtasa.zip", w.bytes());
    write_file(folder / "samp.dll", "MZ library");
    write_file(folder / "version_gta.txt", "1.4\n");
    const fs::path manifest_file = folder / "release.json";
    const std::string pub = (m_dir / "community.pub").string();
    const std::string key = (m_dir / "community.key").string();
    const std::string other_pub = (m_dir / "other.pub").string();
    auto admin = [&](const std::vector<std::string>& args) { return run_program(admin_program(), args); };
    auto minisign_tool = [&](const std::vector<std::string>& args) { return run_program(minisign, args); };
    ASSERT_EQ(minisign_tool({"-G", "-W", "-p", pub, "-s", key}).exit_code, 0);
    ASSERT_EQ(minisign_tool({"-G", "-W", "-p", other_pub, "-s", (m_dir / "other.key").string()}).exit_code, 0);
    // Signing is a separate step because each new manifest makes the old signature worthless. The
    // lambda returns nothing, as ASSERT requires, so a failure here is recorded but the test goes
    // on.
    const auto sign = [&] { ASSERT_EQ(minisign_tool({"-S", "-s", key, "-m", manifest_file.string()}).exit_code, 0); };
    const auto release_number = [&] { return parse_release_manifest(read_file(manifest_file)).value().release; };
    const std::string host = "updates.example.org";

    // Nothing published yet: only a given number can start.
    EXPECT_EQ(admin({"release", folder.string(), "--update-host", host, "--public-key", pub}).exit_code, 1);
    ASSERT_EQ(admin({"release", folder.string(), "--update-host", host, "--release", "5"}).exit_code, 0);
    // Without this signature the next run could not accept number 5 as its predecessor.
    sign();
    // The next one follows the signed release; a given number must grow beyond it.
    ASSERT_EQ(admin({"release", folder.string(), "--update-host", host, "--public-key", pub}).exit_code, 0);
    // No number was given, so the tool took 5 from the signed manifest and added one.
    EXPECT_EQ(release_number(), 6u);
    sign();
    // A case first changes the published files through "before", then runs the tool with its
    // options. Cases that are wrong by their options alone use an empty function.
    struct Refusal {
        const char* what;
        std::function<void()> before;
        std::vector<std::string> options;
        int exit_code;
        const char* says;
    };
    // The number to beat is 6, so 6 itself is refused as well as 2. 18446744073709551616 is 2 to
    // the power of 64, one more than fits, and counts as a usage mistake with code 2. The added
    // space leaves the JSON's meaning alone but breaks the signature.
    const std::vector<Refusal> refusals = {
        {"a number that does not grow", [] {}, {"--public-key", pub, "--release", "6"}, 1, "does not grow"},
        {"a lower number", [] {}, {"--public-key", pub, "--release", "2"}, 1, "does not grow"},
        {"a number beyond 64 bits", [] {}, {"--release", "18446744073709551616"}, 2, "whole number"},
        {"the published release changed after signing",
            [&] { write_file(manifest_file, read_file(manifest_file) + " "); }, {"--public-key", pub}, 1,
            "not a release signed by that key"},
        {"another key", [] {}, {"--public-key", other_pub}, 1, "not a release signed by that key"},
        {"no signature", [&] { fs::remove(fs::path(manifest_file).concat(".minisig")); }, {"--public-key", pub}, 1,
            "release.json.minisig"},
        {"neither a key nor a number", [] {}, {}, 2, "--public-key"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const std::string manifest_before = read_file(manifest_file);
        // Both files are saved before the case changes them, since one case removes the signature.
        // The path is copied first because concat alters the path it is called on.
        const std::string signature_before = read_file(fs::path(manifest_file).concat(".minisig"));
        r.before();
        std::vector<std::string> args = {"release", folder.string(), "--update-host", host};
        args.insert(args.end(), r.options.begin(), r.options.end());
        const auto run = admin(args);
        EXPECT_EQ(run.exit_code, r.exit_code) << run.err;
        EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
        // Both files are put back after the run, so the next case starts again from the signed
        // release 6, whatever this one changed.
        write_file(manifest_file, manifest_before);
        write_file(fs::path(manifest_file).concat(".minisig"), signature_before);
    }
    // Another channel's release is no predecessor, and none follows the highest number.
    EXPECT_EQ(admin({"release", folder.string(), "--update-host", "beta." + host, "--public-key", pub}).exit_code, 1);
    // No key is given, so the number can jump straight to 2 to the power of 64 minus 1, the
    // highest that fits.
    ASSERT_EQ(admin({"release", folder.string(), "--update-host", host, "--release", "18446744073709551615"}).exit_code,
        0);
    sign();
    const auto last = admin({"release", folder.string(), "--update-host", host, "--public-key", pub});
    // Adding one to the highest number would wrap round to 0, so the tool has to stop with an
    // error, and the manifest must keep its number.
    EXPECT_EQ(last.exit_code, 1);
    EXPECT_NE(last.err.find("no number follows"), std::string::npos) << last.err;
    EXPECT_EQ(release_number(), 18446744073709551615u);
}

// A GnuPG home of its own with one signing key without a password, and its agent ended again
// when the test is over.
class ThrowawayOpenPgpKey {
public:
    ThrowawayOpenPgpKey(const fs::path& home, const std::string& email)
        : m_home(home)
        , m_email(email)
    {
        fs::create_directories(home);
        // The folder is opened to its owner alone, as GnuPG expects of its home and warns about
        // otherwise.
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
        // The batch file lies beside the home and carries the address in its name, so two keys
        // made under the same parent folder do not overwrite each other's file.
        write_file(home.parent_path() / (email + ".batch"),
            "%no-protection\nKey-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\nName-Real: Test key\n"
            "Name-Email: "
                + email + "\nExpire-Date: 0\n%commit\n");
        const auto made = gpg({"--batch", "--gen-key", (home.parent_path() / (email + ".batch")).string()});
        // EXPECT is used because ASSERT returns from the function with an expression a constructor
        // does not allow. A failed key therefore shows up here first and again in the steps that
        // use it.
        EXPECT_EQ(made.exit_code, 0) << made.err;
    }
    // A copy would end the same agent a second time, and while the first object was still using
    // it.
    ThrowawayOpenPgpKey(const ThrowawayOpenPgpKey&) = delete;
    ThrowawayOpenPgpKey& operator=(const ThrowawayOpenPgpKey&) = delete;
    ~ThrowawayOpenPgpKey()
    {
        (void)run_program("/usr/bin/gpgconf", {"--homedir", m_home.string(), "--kill", "all"});
    }

    // Puts the home in front of the caller's arguments, so that gpg works with this key's folder
    // and not with the keyring of whoever runs the tests.
    [[nodiscard]] ProgramRun gpg(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--homedir", m_home.string()});
        return run_program("/usr/bin/gpg", args);
    }
    [[nodiscard]] const fs::path& home() const { return m_home; }
    [[nodiscard]] const std::string& email() const { return m_email; }

private:
    fs::path m_home;
    std::string m_email;
};

// Publishes one real package and checks the result with Debian's programs, then tries runs that
// must fail. The later parts need the repository from the first one, because they check that it
// stays unchanged.
TEST_F(AdminTool, AptRepoPublishesPackagesThatAptCanVerify)
{
    for (const char* tool :
        {"/usr/bin/apt-ftparchive", "/usr/bin/gpg", "/usr/bin/gpgv", "/usr/bin/dpkg-deb"}) {
        ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/install-deps.sh";
    }
    // A small package, built as Debian builds one.
    const fs::path tree = m_dir / "tree";
    write_file(tree / "DEBIAN" / "control",
        "Package: slv-apt-probe\nVersion: 1.2.3\nArchitecture: amd64\nMaintainer: Test <test@example.org>\n"
        "Description: a package for the repository test\n");
    write_file(tree / "usr" / "share" / "doc" / "slv-apt-probe" / "note", "probe\n");
    const fs::path deb = m_dir / "slv-apt-probe_1.2.3_amd64.deb";
    // --root-owner-group records the files as root's, so the package can be built without being
    // root.
    const auto built
        = run_program("/usr/bin/dpkg-deb", {"--root-owner-group", "--build", tree.string(), deb.string()});
    ASSERT_EQ(built.exit_code, 0) << built.err;

    const ThrowawayOpenPgpKey key(m_dir / "gnupg", "apt@example.org");
    const fs::path public_key = m_dir / "community.gpg";
    // The export is binary, not armored, because gpgv reads this file directly as its keyring.
    const auto exported = key.gpg({"--batch", "--output", public_key.string(), "--export", key.email()});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const fs::path repo = m_dir / "repo";
    // Repository and GnuPG home stay the same for each run; a case supplies the key and the
    // package.
    const auto publish = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"apt-repo", repo.string(), "--gnupg-home", key.home().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(admin_program(), args);
    };

    const auto made = publish({"--key", key.email(), deb.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_NE(made.out.find("published 1 package"), std::string::npos) << made.out;
    const fs::path suite = repo / "dists" / "stable";
    // The same content is signed in two forms. InRelease carries its signature inside, while
    // Release.gpg is a separate file that gpgv takes before the Release it belongs to.
    const auto verified
        = run_program("/usr/bin/gpgv", {"--keyring", public_key.string(), (suite / "InRelease").string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    const auto detached = run_program("/usr/bin/gpgv",
        {"--keyring", public_key.string(), (suite / "Release.gpg").string(), (suite / "Release").string()});
    EXPECT_EQ(detached.exit_code, 0) << detached.err;

    // The index names the package in the pool with its digest, and the Release names the index.
    const std::string packages = read_file(suite / "main" / "binary-amd64" / "Packages");
    EXPECT_NE(packages.find("Package: slv-apt-probe\n"), std::string::npos) << packages;
    EXPECT_NE(packages.find("Filename: pool/main/slv-apt-probe_1.2.3_amd64.deb\n"), std::string::npos)
        << packages;
    // The digest is worked out from the package as it was built, so together with the comparison
    // of the pool file below it ties index, pool and source to the same bytes.
    EXPECT_NE(packages.find("SHA256: " + platform::to_hex(platform::sha256(read_file(deb))) + "\n"),
        std::string::npos)
        << packages;
    EXPECT_EQ(read_file(repo / "pool" / "main" / deb.filename()), read_file(deb));
    EXPECT_TRUE(fs::exists(suite / "main" / "binary-amd64" / "Packages.gz"));
    const std::string release = read_file(suite / "Release");
    EXPECT_NE(release.find("Suite: stable\n"), std::string::npos) << release;
    // This closes the chain: the signed Release vouches for the index, and the index for the
    // package. The space after the digest makes sure that the whole digest was matched.
    EXPECT_NE(release.find(platform::to_hex(platform::sha256(packages)) + " "), std::string::npos) << release;

    // Each failure is one line, and the published repository stays as it was.
    const std::string signed_before = read_file(suite / "InRelease");
    // The second key is made in a home of its own and only its public half is brought into the
    // first. gpg then knows the key there but has nothing to sign with, a different case from an
    // unknown address.
    const ThrowawayOpenPgpKey public_only(m_dir / "public-only", "other@example.org");
    // Without --output the export goes to standard output, and --armor makes it plain text that
    // can be captured and written to a file.
    const auto other_public = public_only.gpg({"--batch", "--armor", "--export", public_only.email()});
    ASSERT_EQ(other_public.exit_code, 0);
    write_file(m_dir / "other.asc", other_public.out);
    ASSERT_EQ(key.gpg({"--batch", "--import", (m_dir / "other.asc").string()}).exit_code, 0);
    struct Refusal {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    };
    write_file(m_dir / "not-a-package.deb", "text");
    const std::vector<Refusal> refusals = {
        {"a missing package", {"--key", key.email(), (m_dir / "missing_1.0_amd64.deb").string()},
            "no such package file"},
        {"a file that is no package", {"--key", key.email(), (m_dir / "not-a-package.deb").string()},
            "is not a Debian package"},
        {"a key that is not in the GnuPG home", {"--key", "nobody@example.org", deb.string()}, "cannot sign"},
        {"a key whose secret part is elsewhere", {"--key", public_only.email(), deb.string()}, "cannot sign"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const auto run = publish(r.args);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
        // Counting line ends keeps the tool to a single line, so the longer output of the programs
        // it runs does not leak through.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // InRelease is compared as a whole: even publishing the same packages again could change
        // it, as it holds the signature.
        EXPECT_EQ(read_file(suite / "InRelease"), signed_before);
    }
    // Nothing of a refused run is left beside the published suite.
    std::vector<std::string> dists;
    // The listing must hold "stable" and nothing more, so a working folder left by one of the four
    // refused runs would be found here.
    for (const auto& entry : fs::directory_iterator(repo / "dists")) {
        dists.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(dists, std::vector<std::string>{"stable"});

    // A published version never changes.
    write_file(tree / "usr" / "share" / "doc" / "slv-apt-probe" / "note", "changed\n");
    // The rebuilt package keeps the file name and version 1.2.3 and differs only in content, so it
    // needs a folder of its own to avoid replacing the first one.
    const fs::path rebuilt = m_dir / "rebuilt" / deb.filename();
    fs::create_directories(rebuilt.parent_path());
    ASSERT_EQ(
        run_program("/usr/bin/dpkg-deb", {"--root-owner-group", "--build", tree.string(), rebuilt.string()})
            .exit_code,
        0);
    const auto changed = publish({"--key", key.email(), rebuilt.string()});
    EXPECT_EQ(changed.exit_code, 1);
    EXPECT_NE(changed.err.find("already published with other content"), std::string::npos) << changed.err;
}

TEST_F(AdminTool, UsageMistakesExitWithTwo)
{
    // The lists cover no command, an unknown one, missing arguments, options without a value,
    // unknown options and values that are not numbers, such as "12kB". Giving both a figure and an
    // update host is refused too. None of them needs real files, since the arguments alone decide.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"populate"},
             {"population"}, {"extract", "only-one"}, {"modloader-size"}, {"population", "h", "--x"},
             {"validate"}, {"validate-package"}, {"validate", "f", "--modloader-size", "12kB"},
             {"validate", "f", "--modloader-size", "1", "--update-host", "h"}, {"diff", "old.zip"},
             {"keygen", "-p", "a.pub"}, {"sign", "file"}, {"verify", "-p", "a.pub"}, {"release"},
             {"release", "p.zip", "--release", "two"}, {"release", "p.zip", "--release", "2"},
             {"release", "p.zip", "--update-host", "h"}, {"apt-repo", "repo"}, {"apt-repo", "repo", "a.deb"},
             {"apt-repo", "repo", "a.deb", "--key"}, {"apt-repo", "repo", "a.deb", "--key", "k", "--sign"}}) {
        const auto run = run_program(admin_program(), args);
        // The first list is empty, so the label may not read args[0] without looking.
        EXPECT_EQ(run.exit_code, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(run.err.find("usage: slv-admin"), std::string::npos);
    }
    // Help that was asked for is a success: code 0 and standard output, where the usage text after
    // a mistake goes to standard error.
    const auto help = run_program(admin_program(), {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* command : {"population UPDATE-HOST", "extract PACKAGE FOLDER", "modloader-size FOLDER",
             "validate FOLDER", "validate-package PACKAGE", "diff OLD.zip NEW.zip", "apt-repo FOLDER"}) {
        EXPECT_NE(help.out.find(command), std::string::npos) << command;
    }
}

} // namespace
} // namespace slv::test
