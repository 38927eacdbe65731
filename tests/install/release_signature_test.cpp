// Release signatures and manifests as the launcher reads them, on both systems: signatures made
// by the `minisign` tool itself (a test key whose secret half was thrown away), the manifest's
// reader, the accepted release and its floor as kept in a data folder, and the system's SHA-256.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "admin/release_tools.h"
#include "install/launcher_release.h"
#include "install/minisign.h"
#include "install/release_manifest.h"
#include "platform/sha256.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

namespace fs = std::filesystem;

// Thirteen bytes, and the closing newline is one of them: the "message cut short" case drops just
// that newline and must be refused.
constexpr std::string_view message = "release text\n";
// A key file is a comment line and then one base64 line. That second line is repeated in
// forged_key_id and in the public key test, so all three copies have to change together.
constexpr std::string_view public_key_file = "untrusted comment: minisign public key 3AE761323DFB8395\n"
                                             "RWSVg/s9MmHnOqVqMdZxJ1ujDqgz8vJdTxnOd6IdozfTNkLYP7cQoMdG\n";
constexpr std::string_view other_public_key = "RWQLa/wtDRGnwASmB5uT6OA3d0pw4f1P0LvFrnNYfabKR1OyTDSNKSVS";
// minisign -S -t "trusted line": prehashed ("ED").
constexpr std::string_view prehashed_signature
    = "untrusted comment: signature from minisign secret key\n"
      "RUSVg/s9MmHnOpynLdye8oYU8PWpPNYDqCEMRcobptS4jlbUEHhpgHRFnboJED06xR6xqoaWuwej8/Pj5z9wnd/T4ECvqrbO5w0=\n"
      "trusted comment: trusted line\n"
      "YydKysRLzmHWLZZB7bMNydShh3EmzYYQQ00k+WboxVAI3GMQEr8FBHqDNCJ416P7039VNcjXgQUsiyXxQdUyBw==\n";
// minisign -S -l: the older form, over the message itself ("Ed"), which the launcher refuses.
constexpr std::string_view legacy_signature
    = "untrusted comment: signature from minisign secret key\n"
      "RWSVg/s9MmHnOlRRrEBXJUnmSuFVcBJ9fOiYRMHGO87uFqj235HDi0WQqQs5Mq3OOIzXZvkxWrjpSKv72B7CLr/9HAvaK+0flA4=\n"
      "trusted comment: trusted line\n"
      "tnFyFbhMGelPY3Nhq7TqCTSFaEwTaIAIF4mRwZ1zqcKNPT4cNt+dGBOG4NnEw9ydFM9oXNpdN7cZQnZwo18sBQ==\n";
// The same message signed by the other key.
constexpr std::string_view other_key_signature
    = "untrusted comment: signature from minisign secret key\n"
      "RUQLa/wtDRGnwFi06F/pYAIUc6YsgeKT8cIjmKx0SPqtDfrAx2PpGNhu4hXN+itVGE+hQZXQxygCuqxSuSMshRl9Si/RcHZXHQ4=\n"
      "trusted comment: trusted line\n"
      "SRwlVtH9PSwrko2NgqUNjaclC6PSV0lvcUmQkHAy+fbWiukfIrzvL+a5YX9L5TPyfBnQNcKhOnZN+JA/8Vz8BQ==\n";

// Returns the text unchanged when `from` does not occur, so a caller that must have an edit has to
// check for one. `from` must not be empty: an empty string is found at every position and the loop
// would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    // The search goes on behind the inserted text, not inside it. Turning "\n" into "\r\n"
    // therefore ends, though each replacement contains the very newline being looked for.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// BLAKE2b-512 of `message`: what the prehashed signature's Ed25519 signature covers.
constexpr std::string_view message_digest_hex
    = "4f0f0bf8a366b1608348a4a601676d4a61439b9e9ae048f62913a92f441d688f"
      "8b53659bd0e5782557e6b76da9a54288ce0425195dd78269d9132d954a81379d";

// Turns the 128 hexadecimal digits into the 64 raw bytes, which stand in as the message of the
// relabelled signature case.
std::string digest_bytes()
{
    std::string bytes;
    for (std::size_t i = 0; i < message_digest_hex.size(); i += 2) {
        // Two digits make one byte: the first pair, "4f", is 79. Values above 127 go through the
        // cast to char as the same bit pattern, which is what the verifier reads.
        bytes += static_cast<char>(std::stoi(std::string(message_digest_hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// The prehashed signature relabelled "Ed": no signature covers those two bytes, and as the older
// form it holds for a file made of the digest's bytes.
std::string relabelled_as_legacy()
{
    const std::string lines(prehashed_signature);
    // The second line of a signature file holds the signature itself. `begin` is the character
    // after the first newline and `end` is the newline that closes the line, so both neighbours
    // are put back untouched.
    const std::size_t begin = lines.find('\n') + 1;
    const std::size_t end = lines.find('\n', begin);
    std::string bytes = base64_decode(lines.substr(begin, end - begin)).value();
    // The decoded line starts with the two letters of the algorithm, "ED", then eight bytes of key
    // id and 64 of signature. Changing the second letter alone gives "Ed" and leaves the id and
    // the signature as the tool made them.
    bytes[1] = 'd';
    // The trusted comment and its own signature stay as they were. They still hold, because that
    // signature covers the 64 signature bytes and the comment but not the algorithm letters, so
    // the refusal has to come from the form itself.
    return lines.substr(0, begin) + base64_encode(bytes) + lines.substr(end);
}

// The other key's signature presented under our key's id: only the signature itself can tell.
std::string forged_key_id()
{
    const std::string lines(other_key_signature);
    const std::size_t begin = lines.find('\n') + 1;
    const std::size_t end = lines.find('\n', begin);
    std::string bytes = base64_decode(lines.substr(begin, end - begin)).value();
    // A public key line begins like a signature line, with two algorithm bytes and then the eight
    // of the key id, so the same offsets serve for both.
    const std::string ours = base64_decode("RWSVg/s9MmHnOqVqMdZxJ1ujDqgz8vJdTxnOd6IdozfTNkLYP7cQoMdG").value();
    // Bytes 2 to 9 are the key id. The signature from byte 10 on is still the other key's, so a
    // verifier that stopped at comparing ids would let this through.
    bytes.replace(2, 8, ours.substr(2, 8));
    return lines.substr(0, begin) + base64_encode(bytes) + lines.substr(end);
}

// Each row pairs a message with a signature file and says whether the pair must verify under the
// one key. Only success or refusal is compared, not the reason given for a refusal.
TEST(Minisign, ChecksSignaturesMadeByTheMinisignTool)
{
    const MinisignPublicKey key = parse_minisign_public_key(public_key_file).value();
    struct Case {
        const char* what;
        std::string message;
        std::string signature;
        bool valid;
    };
    // Most rows spoil one thing in a good pair. The trusted comment rows matter because the
    // message signature alone would still verify there: only the file's second signature covers
    // the comment. In the "Windows line ends" row the signature file changes and the message does
    // not.
    const std::vector<Case> cases = {
        {"prehashed", std::string(message), std::string(prehashed_signature), true},
        {"the older form", std::string(message), std::string(legacy_signature), false},
        {"a prehashed signature relabelled as the older form, over the digest's bytes", digest_bytes(),
            relabelled_as_legacy(), false},
        {"Windows line ends", std::string(message), replace_all(std::string(prehashed_signature), "\n", "\r\n"), true},
        {"one byte of the message changed", "release texT\n", std::string(prehashed_signature), false},
        {"message cut short", "release text", std::string(prehashed_signature), false},
        {"trusted comment changed", std::string(message),
            replace_all(std::string(prehashed_signature), "trusted line", "trusted lime"), false},
        {"signed by another key", std::string(message), std::string(other_key_signature), false},
        {"another key's signature under our key id", std::string(message), forged_key_id(), false},
        {"no trusted comment", std::string(message),
            replace_all(std::string(prehashed_signature), "trusted comment: trusted line\n", ""), false},
        {"not base64", std::string(message), replace_all(std::string(prehashed_signature), "RUSVg", "RU*Vg"), false},
        {"empty", std::string(message), "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verify_minisign(key, c.message, std::string_view(c.signature)).has_value(), c.valid) << c.what;
    }
}

TEST(Minisign, ReadsPublicKeysAsTheirFileOrTheirLine)
{
    const auto from_file = parse_minisign_public_key(public_key_file);
    const auto from_line = parse_minisign_public_key("RWSVg/s9MmHnOqVqMdZxJ1ujDqgz8vJdTxnOd6IdozfTNkLYP7cQoMdG");
    // Both results are dereferenced below, so the test has to stop here if either is missing.
    ASSERT_TRUE(from_file && from_line);
    EXPECT_EQ(from_file->key, from_line->key);
    EXPECT_EQ(from_file->key_id, from_line->key_id);
    // A different key must give different bytes; otherwise the equalities above would also hold
    // for a reader that returned the same key for everything.
    EXPECT_NE(parse_minisign_public_key(other_public_key)->key, from_file->key);
    // The third string is the real key without its last four characters. It is still well-formed
    // base64, but decodes to 39 bytes instead of 42, so the length has to be checked as well. The
    // last one has a line too many.
    for (const char* bad : {"", "replace-with-the-minisign-public-key", "RWSVg/s9MmHnOqVqMdZxJ1ujDqgz8vJdTxnOd6IdozfTNkLYP7cQ",
             "untrusted comment: x\nRWSV\nRWSV\n"}) {
        EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
    }
}

// The base the other manifests are built from, with values that strain the writer: quotes inside
// the version, a folder entry of size 0 and a path outside ASCII. Later tests edit its written
// text by exact match, so a changed number, channel or digest here must be changed there too. No
// launcher is named.
ReleaseManifest sample_manifest()
{
    ReleaseManifest manifest;
    manifest.release = 7;
    manifest.channel = "updates.example.org/PC-Update1.5";
    manifest.version = "2.1 \"final\"";
    manifest.package = {"gtasa.zip", 1234, platform::sha256("package")};
    manifest.client_library = {"samp.dll", 2199552, platform::sha256("library")};
    manifest.entries = {{"models/", 0, platform::sha256("")}, {"models/gta3.img", 10, platform::sha256("img")},
        {"Ünïcode.txt", 3, platform::sha256("abc")}};
    return manifest;
}

TEST(ReleaseManifest, ReadsBackWhatItWrites)
{
    const ReleaseManifest manifest = sample_manifest();
    // The whole structure is compared, so a field that the writer or the reader leaves out shows
    // up here as a difference.
    EXPECT_EQ(parse_release_manifest(release_manifest_text(manifest)).value(), manifest);
}

TEST(ReleaseManifest, RefusesWhatItCannotVouchFor)
{
    // Every edited case starts from text that is known to parse. If the writer's spacing changes
    // and a replacement matches nothing, the text stays good, is read, and the case fails rather
    // than passing unnoticed.
    const std::string good = release_manifest_text(sample_manifest());
    // This digest belongs to the last entry alone, so the edits to it reach one place. Without its
    // first digit it has 63 digits; with "g" in front it has the right length and one character
    // that is not hexadecimal.
    const std::string digest = platform::to_hex(platform::sha256("abc"));
    // Renaming a key, as in "releases" or "library", keeps the JSON well formed while the required
    // field goes missing, so the refusal comes from the manifest's rules and not from the JSON
    // parser.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{"},
        {"a later format", replace_all(good, "\"format\": 1", "\"format\": 2")},
        {"no release number", replace_all(good, "\"release\": 7", "\"releases\": 7")},
        {"a negative release number", replace_all(good, "\"release\": 7", "\"release\": -7")},
        {"a release number as text", replace_all(good, "\"release\": 7", "\"release\": \"7\"")},
        {"a short digest", replace_all(good, digest, digest.substr(1))},
        {"a digest that is not hexadecimal", replace_all(good, digest, "g" + digest.substr(1))},
        {"a negative size", replace_all(good, "\"size\":10", "\"size\":-10")},
        {"an entry without its digest", replace_all(good, "\"sha256\":\"" + digest + "\",", "")},
        {"no client library", replace_all(good, "\"client_library\"", "\"library\"")},
        {"no channel", replace_all(good, "\"channel\"", "\"channels\"")},
        {"an empty channel", replace_all(good, "updates.example.org/PC-Update1.5", "")},
        {"a channel that is not text", replace_all(good, "\"updates.example.org/PC-Update1.5\"", "1")},
        {"an array", "[]"},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_FALSE(parse_release_manifest(text)) << what;
    }
}

// The two builds have different lowest versions, 0.2.0 for Windows and 0.1.5 for Debian, so code
// that looks at the wrong system's build gives a wrong answer in the tests below.
ReleaseManifest manifest_naming_launcher()
{
    ReleaseManifest manifest = sample_manifest();
    manifest.launcher = LauncherRelease{"0.3.0",
        LauncherBuild{{"SolvaneRoleplayLauncher-0.3.0-setup.exe", 900, platform::sha256("setup")}, "0.2.0"},
        LauncherBuild{{"solvane-roleplay-launcher_0.3.0_amd64.deb", 800, platform::sha256("deb")}, "0.1.5"}};
    return manifest;
}

TEST(ReleaseManifest, ReadsBackTheLauncherItNamesAndPassesOverWhatItDoesNotKnow)
{
    const ReleaseManifest manifest = manifest_naming_launcher();
    const std::string text = release_manifest_text(manifest);
    EXPECT_EQ(parse_release_manifest(text).value(), manifest);
    // A manifest without a launcher must read back with none, not with an empty one.
    EXPECT_FALSE(parse_release_manifest(release_manifest_text(sample_manifest()))->launcher);
    // A later release may name a launcher for a system this one does not know of.
    const std::string later = replace_all(text, "\"version\":\"0.3.0\"",
        "\"version\":\"0.3.0\",\"macos\":{\"name\":\"x.dmg\",\"size\":1}");
    // Without this check the test could pass for nothing: an unedited text reads back equal to the
    // manifest too.
    ASSERT_NE(later, text);
    // The added "macos" object has neither a digest nor a lowest version, so it would be refused
    // if it were read as a build. Equality shows that it is passed over whole.
    EXPECT_EQ(parse_release_manifest(later).value(), manifest);
}

TEST(ReleaseManifest, RefusesALauncherItCannotRead)
{
    const std::string good = release_manifest_text(manifest_naming_launcher());
    // In the first row the launcher becomes plain text and its former object moves under "was",
    // which keeps the JSON valid. In the Windows path row the four backslashes of the source are
    // two in the JSON, and so a single one in the file name that is read.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a launcher that is not an object", replace_all(good, "\"launcher\": {", "\"launcher\": \"0.3.0\", \"was\": {")},
        {"no version", replace_all(good, "\"version\":\"0.3.0\"", "\"versions\":\"0.3.0\"")},
        {"a version that is not one", replace_all(good, "\"version\":\"0.3.0\"", "\"version\":\"0.3.x\"")},
        {"no lowest version", replace_all(good, "\"lowest_version\":\"0.2.0\"", "\"lowest\":\"0.2.0\"")},
        {"a lowest version that is not one", replace_all(good, "\"lowest_version\":\"0.1.5\"", "\"lowest_version\":\"\"")},
        {"a path for the installer", replace_all(good, "\"SolvaneRoleplayLauncher-", "\"../SolvaneRoleplayLauncher-")},
        {"a Windows path for the package", replace_all(good, "\"solvane-roleplay", "\"C:\\\\solvane-roleplay")},
        {"a hidden file", replace_all(good, "\"solvane-roleplay", "\".solvane-roleplay")},
        {"a file without its digest",
            replace_all(good, "\"sha256\":\"" + platform::to_hex(platform::sha256("deb")) + "\"", "\"sha\":\"\"")},
    };
    for (const auto& [what, text] : cases) {
        // Tells an edit that matched nothing apart from a reader that accepts bad text.
        ASSERT_NE(text, good) << what;
        EXPECT_FALSE(parse_release_manifest(text)) << what;
    }
}

TEST(LauncherVersion, ReadsWholeNumbersJoinedByDotsAndOrdersThemAsNumbers)
{
    // The limits show in pairs with the good values below: five parts are refused and four are
    // read, ten digits in one part are refused and nine are read.
    for (const char* bad : {"", "1.", ".1", "1..2", "v1.2", "1.2-beta", "1.2.3.4.5", " 1.2", "1234567890", "-1"}) {
        EXPECT_FALSE(parse_launcher_version(bad)) << bad;
    }
    // Calling value() on a version that cannot be read throws, so a refused good version fails the
    // test instead of being compared.
    const auto v = [](const char* text) { return parse_launcher_version(text).value(); };
    EXPECT_LT(v("0.1.0"), v("0.1.1"));
    // Compared as text, "0.10.0" would come before "0.9.0", because '1' sorts before '9'.
    EXPECT_LT(v("0.9.0"), v("0.10.0"));
    EXPECT_LT(v("0.10"), v("1"));
    // Parts left out count as zero. The launcher test below relies on this when "0.3" runs against
    // a release of 0.3.0.
    EXPECT_EQ(v("1.2"), v("1.2.0"));
    EXPECT_EQ(v("0"), v("0.0.0.0"));
    EXPECT_GT(v("999999999"), v("2.0"));
}

// Two questions are asked of one manifest: whether the running version may play, decided by the
// lowest version for its system, and whether a newer one is to be named, decided by the release's
// version.
TEST(LauncherRelease, TooOldRefusesAndNewerIsNamedOnlyForTheLaunchersOwnSystem)
{
    using Road = platform::LauncherUpdateRoad;
    const ReleaseManifest manifest = manifest_naming_launcher(); // 0.3.0; lowest 0.2.0 on Windows, 0.1.5 on Debian
    struct Case {
        Road road;
        const char* running;
        bool may_play;
        std::optional<std::string> status;
    };
    const std::string newer = std::string(newer_launcher_status_start) + "0.3.0" + std::string(newer_launcher_status_end);
    // The lowest version itself may still play: 0.1.5 on Debian is allowed and 0.1.4 is not, while
    // both are told of 0.3.0. "0.3" equals 0.3.0 and 0.4.0 is past it, so neither gets a status.
    // On Windows 0.1.9 is refused although it would be new enough for Debian.
    const std::vector<Case> cases = {
        {Road::windows_installer, "0.1.9", false, std::nullopt},
        {Road::windows_installer, "0.2.0", true, std::nullopt}, // the Windows launcher updates itself
        {Road::debian_package, "0.1.4", false, newer},
        {Road::debian_package, "0.1.5", true, newer},
        {Road::debian_package, "0.3", true, std::nullopt},
        {Road::debian_package, "0.4.0", true, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto may_play = check_launcher_may_play(manifest, c.road, c.running);
        EXPECT_EQ(may_play.has_value(), c.may_play) << c.running;
        // There is an error to read only when the check refused.
        if (!may_play) {
            EXPECT_EQ(may_play.error(), launcher_too_old_message);
        }
        EXPECT_EQ(newer_launcher_status(manifest, c.road, c.running), c.status) << c.running;
    }
    // The newer version can still be asked for on Windows; it is only the status line that stays
    // empty there.
    EXPECT_EQ(newer_launcher_version(manifest, Road::windows_installer, "0.2.9"), "0.3.0");
    // A release that names no launcher, or none for this system, lets every launcher play.
    ReleaseManifest debian_only = manifest;
    // Works on a copy, which keeps its launcher and its Debian build and loses only the Windows
    // one. The sample manifest in the loop covers the other case, where no launcher is named at
    // all.
    debian_only.launcher->windows.reset();
    for (const ReleaseManifest& plain : {debian_only, sample_manifest()}) {
        EXPECT_TRUE(check_launcher_may_play(plain, Road::windows_installer, "0.0.1"));
        EXPECT_FALSE(newer_launcher_version(plain, Road::windows_installer, "0.0.1"));
    }
}

TEST(ReleaseManifest, ChannelIsTheUpdateServerAsTheDeploymentNamesIt)
{
    // The host is put in lower case, port 443 is dropped as the default, and another port such as
    // 47443 stays, so one server does not end up with two channel names for the same address.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"updates.example.org", "updates.example.org/PC-Update1.5"},
        {"Updates.Example.ORG:443", "updates.example.org/PC-Update1.5"},
        {"127.0.0.1:47443", "127.0.0.1:47443/PC-Update1.5"},
        {"beta.example.org", "beta.example.org/PC-Update1.5"},
    };
    for (const auto& [host, channel] : cases) {
        EXPECT_EQ(release_channel(host), channel) << host;
    }
    // A deployment that reaches its update server by another name gives the channel it signs for.
    DeploymentSettings settings;
    settings.update_host = "localhost:47443";
    EXPECT_EQ(release_channel(settings), "localhost:47443/PC-Update1.5");
    // A channel set in the deployment wins over the one worked out from update_host, which stays
    // at localhost here.
    settings.release_channel = "127.0.0.1:47443/PC-Update1.5";
    EXPECT_EQ(release_channel(settings), "127.0.0.1:47443/PC-Update1.5");
}

// A release signed by a key made for the test, numbered `number`; `tag` makes another manifest
// of the same number.
SignedRelease signed_release(const MinisignSecretKey& key, std::uint64_t number, const std::string& tag = "")
{
    ReleaseManifest manifest = sample_manifest();
    manifest.release = number;
    // Lengthening the version changes the manifest's text but not its number, which is how a
    // second, different release 5 is made.
    manifest.version += tag;
    std::string text = release_manifest_text(manifest);
    // The signature covers the exact bytes of the text, so the text must be final before it is
    // signed.
    std::string signature = minisign_sign(key, text, "t");
    return SignedRelease{std::move(manifest), std::move(text), std::move(signature)};
}

// Every test gets a fixture of its own, and with it a fresh key pair and folder, so nothing that
// one test records can be seen by the next.
class TrustedReleaseTest : public ::testing::Test {
protected:
    fs::path data() const { return m_folder.path(); }

    // Must stay the first member: members are initialised in the order they are declared, and both
    // keys below are parsed out of these files.
    const MinisignKeyFiles m_files = make_minisign_key_pair().value();
    const MinisignSecretKey m_secret = parse_minisign_secret_key(m_files.secret_key).value();
    const MinisignPublicKey m_key = parse_minisign_public_key(m_files.public_key).value();
    test::TempFolder m_folder;
};

TEST_F(TrustedReleaseTest, ReadsBackWhatItRecordsInOneFileBesideTheFloor)
{
    const SignedRelease release = signed_release(m_secret, 5);
    ASSERT_TRUE(write_trusted_release(data(), release));
    const TrustedRelease kept = read_trusted_release(data(), m_key);
    ASSERT_TRUE(kept.accepted);
    EXPECT_EQ(kept.accepted->text, release.text);
    EXPECT_EQ(kept.accepted->signature, release.signature);
    EXPECT_EQ(kept.floor, 5u);
    EXPECT_FALSE(kept.damaged);
    std::set<std::string> names;
    // Listing the folder instead of checking for two names also catches a temporary file that the
    // writing left behind.
    for (const auto& entry : fs::directory_iterator(data())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{std::string(trusted_release_record_name),
                         std::string(release_floor_file_name)}));
    // Nothing kept: any release is taken, none is damaged.
    const TrustedRelease none = read_trusted_release(data() / "elsewhere", m_key);
    // The folder "elsewhere" was never created. Reading from it gives an empty answer with floor
    // 0, and the next line shows that even release 0 then passes, since a number equal to the
    // floor is not below it.
    EXPECT_FALSE(none.accepted || none.damaged || none.floor != 0);
    EXPECT_TRUE(check_release_floor(none, signed_release(m_secret, 0)));
}

// The release number is held in two places, the record and the floor file. Each row spoils one of
// them and expects the other to keep the floor at 5.
TEST_F(TrustedReleaseTest, ALostOrDamagedRecordNeverLowersTheFloor)
{
    const fs::path record = data() / trusted_release_record_name;
    const fs::path floor = data() / release_floor_file_name;
    const SignedRelease five = signed_release(m_secret, 5);
    // Same number and same manifest contents, correctly signed, but by a key made on the spot.
    // Only checking against m_key can tell it from `five`.
    const SignedRelease other_key_release
        = signed_release(parse_minisign_secret_key(make_minisign_key_pair().value().secret_key).value(), 5);
    struct Case {
        const char* what;
        std::function<void()> damage;
        bool accepted;
        bool damaged;
    };
    // A missing record counts as damage because the floor file shows that a release was once
    // accepted. A missing floor file does not, since the record still verifies and gives the
    // number; an unreadable floor file does count, though the release is still accepted.
    const std::vector<Case> cases = {
        {"the record deleted", [&] { fs::remove(record); }, false, true},
        {"the record cut short", [&] { fs::resize_file(record, fs::file_size(record) / 2); }, false, true},
        {"the record emptied", [&] { test::write_file(record, ""); }, false, true},
        {"the record's manifest changed",
            [&] {
                // The text now claims release 4 but keeps the signature made for release 5, so it
                // must not verify, and the 4 must not become the floor.
                const std::string changed = replace_all(five.text, "\"release\": 5", "\"release\": 4");
                test::write_file(record, trusted_release_record_text({changed, five.signature}));
            },
            false, true},
        {"the record signed by another key",
            [&] {
                test::write_file(record,
                    trusted_release_record_text({other_key_release.text, other_key_release.signature}));
            },
            false, true},
        {"the floor deleted", [&] { fs::remove(floor); }, true, false},
        {"the floor damaged", [&] { test::write_file(floor, "{\"release\": "); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from an empty folder. A file left by the row before could otherwise
        // supply the floor that this row is meant to find for itself.
        fs::remove_all(data());
        fs::create_directories(data());
        ASSERT_TRUE(write_trusted_release(data(), five));
        c.damage();
        const TrustedRelease kept = read_trusted_release(data(), m_key);
        EXPECT_EQ(kept.accepted.has_value(), c.accepted);
        EXPECT_EQ(kept.damaged, c.damaged);
        EXPECT_EQ(kept.floor, 5u);
        // Below the floor, or the floor's number for another manifest: refused; the same
        // release or a later one: taken.
        EXPECT_EQ(check_release_floor(kept, signed_release(m_secret, 4)), tl::unexpected(std::string(release_rollback_message)));
        // This holds in the rows without a usable record too, so the number 5 alone is not enough:
        // what remains on disk must also tell one manifest of release 5 from another.
        EXPECT_EQ(check_release_floor(kept, signed_release(m_secret, 5, " again")),
            tl::unexpected(std::string(release_rollback_message)));
        EXPECT_TRUE(check_release_floor(kept, five));
        EXPECT_TRUE(check_release_floor(kept, signed_release(m_secret, 6)));
    }
}

TEST_F(TrustedReleaseTest, TheFloorOnlyRises)
{
    ASSERT_TRUE(write_trusted_release(data(), signed_release(m_secret, 7)));
    // Raising to a lower number succeeds and changes nothing; it is not reported as an error.
    ASSERT_TRUE(raise_release_floor(data(), signed_release(m_secret, 3)));
    // An older release recorded (as a test can, and a launcher never does) leaves it too.
    ASSERT_TRUE(write_trusted_release(data(), signed_release(m_secret, 6)));
    // With the record of release 6 gone, the 7 can only come from the floor file.
    fs::remove(data() / trusted_release_record_name);
    EXPECT_EQ(read_trusted_release(data(), m_key).floor, 7u);
    ASSERT_TRUE(raise_release_floor(data(), signed_release(m_secret, 9)));
    // The floor went up with no record in the folder, so raising it does not depend on an accepted
    // release being there.
    EXPECT_EQ(read_trusted_release(data(), m_key).floor, 9u);
}

TEST_F(TrustedReleaseTest, TheTwoFilesOfEarlierLaunchersAreReadOnceAndReplaced)
{
    // An earlier launcher's accepted release: a manifest that names no channel, and its signature.
    std::string text = release_manifest_text(sample_manifest());
    // The indentation, the comma and the line end go along with the field, so what is left is
    // still valid JSON. A current manifest without a channel is refused by parse_release_manifest,
    // yet this older pair must still be accepted.
    text = replace_all(text, "  \"channel\": \"updates.example.org/PC-Update1.5\",\n", "");
    ASSERT_EQ(text.find("channel"), std::string::npos);
    // Signed after the channel was taken out, since the signature has to match the bytes that are
    // written to the folder.
    const std::string signature = minisign_sign(m_secret, text, "t");
    test::write_file(data() / legacy_trusted_release_file_name, text);
    test::write_file(data() / legacy_trusted_release_signature_name, signature);
    const TrustedRelease kept = read_trusted_release(data(), m_key);
    ASSERT_TRUE(kept.accepted);
    // No floor file exists yet, so the 7 comes from the old manifest itself, and release 6 is
    // refused below on the strength of it.
    EXPECT_EQ(kept.floor, 7u);
    EXPECT_FALSE(kept.damaged);
    EXPECT_FALSE(check_release_floor(kept, signed_release(m_secret, 6)));

    // Recording a release in the new form also removes the two old files, so they cannot be read
    // again beside the record.
    ASSERT_TRUE(write_trusted_release(data(), signed_release(m_secret, 8)));
    EXPECT_FALSE(fs::exists(data() / legacy_trusted_release_file_name));
    EXPECT_FALSE(fs::exists(data() / legacy_trusted_release_signature_name));
    EXPECT_EQ(read_trusted_release(data(), m_key).accepted->manifest.release, 8u);

    // A pair that does not verify is damage, not the absence of a release.
    fs::remove_all(data());
    fs::create_directories(data());
    // One space at the end leaves the JSON just as readable but breaks the signature, so only
    // verification can notice it.
    test::write_file(data() / legacy_trusted_release_file_name, text + " ");
    test::write_file(data() / legacy_trusted_release_signature_name, signature);
    const TrustedRelease broken = read_trusted_release(data(), m_key);
    EXPECT_FALSE(broken.accepted);
    EXPECT_TRUE(broken.damaged);
}

TEST_F(TrustedReleaseTest, TheRecordReadsBackItsTextsExactly)
{
    // Bytes that are no UTF-8 as well: a signature's comments may carry them.
    const TrustedReleaseTexts texts{"{\n  \"a\": \"\\u00fc\"\n}\r\n\x01", "untrusted comment: \xff\xfe\r\nY\n"};
    EXPECT_EQ(parse_trusted_release_record(trusted_release_record_text(texts)).value(), texts);
    // Past the first three, each string is one step from a good record: the signature missing, a
    // later format, a number where text belongs, and a character outside base64.
    for (const char* bad : {"", "{", "[]", "{\"format\": 1, \"manifest_base64\": \"bQ==\"}",
             "{\"format\": 2, \"manifest_base64\": \"bQ==\", \"signature_base64\": \"cw==\"}",
             "{\"format\": 1, \"manifest_base64\": 1, \"signature_base64\": \"cw==\"}",
             "{\"format\": 1, \"manifest_base64\": \"b*==\", \"signature_base64\": \"cw==\"}"}) {
        EXPECT_FALSE(parse_trusted_release_record(bad)) << bad;
    }
}

TEST(Sha256, MatchesTheStandardsValuesInPiecesAndFromFiles)
{
    EXPECT_EQ(platform::to_hex(platform::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(platform::to_hex(platform::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same bytes fed in uneven pieces, and read from a file, give the one-shot digest.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The quotient shifts the pattern by one from each 4096-byte block to the next, so a block
    // that is skipped, repeated or swapped with its neighbour changes the digest.
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 + i / 4096);
    }
    platform::Sha256 pieces;
    // The pieces are 1, 4, 13, 40 and so on, up to 100000 bytes, so they end at odd places within
    // the hash's 64-byte blocks. `at` must advance before `step` changes, or bytes would be
    // skipped.
    for (std::size_t at = 0, step = 1; at < big.size(); at += step, step = step * 3 % 100000 + 1) {
        // The last piece is cut to what is left; a longer span would reach past the end of the
        // data.
        pieces.update(std::span<const char>(big).subspan(at, std::min(step, big.size() - at)));
    }
    const platform::Sha256Digest whole = platform::sha256(big);
    EXPECT_EQ(pieces.finish(), whole);
    const test::TempFolder folder;
    test::write_file(folder.path() / "big.bin", big);
    EXPECT_EQ(platform::sha256_of_file(folder.path() / "big.bin").value(), whole);
    // A file that cannot be opened gives an error and not the digest of empty input, which would
    // look like a real result.
    EXPECT_FALSE(platform::sha256_of_file(folder.path() / "missing.bin"));
    EXPECT_EQ(platform::sha256_from_hex(platform::to_hex(whole)).value(), whole);
}

} // namespace
} // namespace slv
