// Release signatures and manifests as the launcher reads them, on both systems: signatures made
// by the `minisign` tool itself (a test key whose secret half was thrown away), the manifest's
// reader, and the system's SHA-256.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/minisign.h"
#include "install/release_manifest.h"
#include "platform/sha256.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

constexpr std::string_view message = "release text\n";
constexpr std::string_view public_key_file = "untrusted comment: minisign public key 3AE761323DFB8395\n"
                                             "RWSVg/s9MmHnOqVqMdZxJ1ujDqgz8vJdTxnOd6IdozfTNkLYP7cQoMdG\n";
constexpr std::string_view other_public_key = "RWQLa/wtDRGnwASmB5uT6OA3d0pw4f1P0LvFrnNYfabKR1OyTDSNKSVS";
// minisign -S -t "trusted line": prehashed ("ED").
constexpr std::string_view prehashed_signature
    = "untrusted comment: signature from minisign secret key\n"
      "RUSVg/s9MmHnOpynLdye8oYU8PWpPNYDqCEMRcobptS4jlbUEHhpgHRFnboJED06xR6xqoaWuwej8/Pj5z9wnd/T4ECvqrbO5w0=\n"
      "trusted comment: trusted line\n"
      "YydKysRLzmHWLZZB7bMNydShh3EmzYYQQ00k+WboxVAI3GMQEr8FBHqDNCJ416P7039VNcjXgQUsiyXxQdUyBw==\n";
// minisign -S -l: the older form, over the message itself ("Ed").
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

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The other key's signature presented under our key's id: only the signature itself can tell.
std::string forged_key_id()
{
    const std::string lines(other_key_signature);
    const std::size_t begin = lines.find('\n') + 1;
    const std::size_t end = lines.find('\n', begin);
    std::string bytes = base64_decode(lines.substr(begin, end - begin)).value();
    const std::string ours = base64_decode("RWSVg/s9MmHnOqVqMdZxJ1ujDqgz8vJdTxnOd6IdozfTNkLYP7cQoMdG").value();
    bytes.replace(2, 8, ours.substr(2, 8));
    return lines.substr(0, begin) + base64_encode(bytes) + lines.substr(end);
}

TEST(Minisign, ChecksSignaturesMadeByTheMinisignTool)
{
    const MinisignPublicKey key = parse_minisign_public_key(public_key_file).value();
    struct Case {
        const char* what;
        std::string message;
        std::string signature;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"prehashed", std::string(message), std::string(prehashed_signature), true},
        {"legacy form", std::string(message), std::string(legacy_signature), true},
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
    ASSERT_TRUE(from_file && from_line);
    EXPECT_EQ(from_file->key, from_line->key);
    EXPECT_EQ(from_file->key_id, from_line->key_id);
    EXPECT_NE(parse_minisign_public_key(other_public_key)->key, from_file->key);
    for (const char* bad : {"", "replace-with-the-minisign-public-key", "RWSVg/s9MmHnOqVqMdZxJ1ujDqgz8vJdTxnOd6IdozfTNkLYP7cQ",
             "untrusted comment: x\nRWSV\nRWSV\n"}) {
        EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
    }
}

ReleaseManifest sample_manifest()
{
    ReleaseManifest manifest;
    manifest.release = 7;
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
    EXPECT_EQ(parse_release_manifest(release_manifest_text(manifest)).value(), manifest);
}

TEST(ReleaseManifest, RefusesWhatItCannotVouchFor)
{
    const std::string good = release_manifest_text(sample_manifest());
    const std::string digest = platform::to_hex(platform::sha256("abc"));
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
        {"an array", "[]"},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_FALSE(parse_release_manifest(text)) << what;
    }
}

TEST(Sha256, MatchesTheStandardsValuesInPiecesAndFromFiles)
{
    EXPECT_EQ(platform::to_hex(platform::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(platform::to_hex(platform::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same bytes fed in uneven pieces, and read from a file, give the one-shot digest.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 + i / 4096);
    }
    platform::Sha256 pieces;
    for (std::size_t at = 0, step = 1; at < big.size(); at += step, step = step * 3 % 100000 + 1) {
        pieces.update(std::span<const char>(big).subspan(at, std::min(step, big.size() - at)));
    }
    const platform::Sha256Digest whole = platform::sha256(big);
    EXPECT_EQ(pieces.finish(), whole);
    const test::TempFolder folder;
    test::write_file(folder.path() / "big.bin", big);
    EXPECT_EQ(platform::sha256_of_file(folder.path() / "big.bin").value(), whole);
    EXPECT_FALSE(platform::sha256_of_file(folder.path() / "missing.bin"));
    EXPECT_EQ(platform::sha256_from_hex(platform::to_hex(whole)).value(), whole);
}

} // namespace
} // namespace slv
