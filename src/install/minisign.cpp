/*
 * Reads minisign public keys and signature files from text and checks a message against them with
 * libsodium. Text is cut into lines, each base64 line is decoded, and its bytes are copied at
 * fixed offsets into the key or signature struct once their length is known. Verification then
 * needs two signatures by the same key to hold: one over the message's digest, one over the first
 * signature joined with the trusted comment. Failures come back as a Result holding a message.
 */
#include "install/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sodium.h>

namespace slv {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// Ends with a space, unlike the untrusted prefix: what follows it is taken as the signed comment,
// byte for byte.
constexpr std::string_view trusted_prefix = "trusted comment: ";
// minisign's own limit on a comment line; longer lines are refused, not cut.
constexpr std::size_t max_line_length = 8192;

// The views point into `text`, which must outlive them. Empty lines at the end are dropped, but
// one in the middle stays and counts: "a\r\nb\n\n" gives "a" and "b", while "a\n\nb" gives three
// lines.
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // The last line may have no newline; without this stop, npos + 1 would wrap to 0 and the
        // loop would never end.
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// Copies N bytes with no bounds check, so the caller must first make sure that `bytes` holds at
// least offset + N.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& bytes, std::size_t offset)
{
    std::memcpy(out.data(), bytes.data() + offset, N);
}

} // namespace

// The first call's result is kept for the life of the process, a failure included.
bool sodium_ready()
{
    // sodium_init() may be called from any thread and more than once; it returns 1 after the first.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string base64_encode(std::string_view bytes)
{
    // The length from libsodium counts a closing NUL: 3 bytes need 4 characters and so 5 here,
    // which the resize below cuts back to 4.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

Result<std::string> base64_decode(std::string_view text)
{
    // Room for each full group of four characters, plus three bytes for an incomplete one, so text
    // of any length fits.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an `end` pointer, libsodium can stop at a foreign character and still report success,
    // so `end` must also have reached the end of the text. No characters are skipped, not even
    // spaces.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
            nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size()) {
        return fail("The text is not valid base64.");
    }
    bytes.resize(length);
    return bytes;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text)
{
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() == 2 && lines[0].starts_with(untrusted_prefix)) {
        lines.erase(lines.begin());
    }
    if (lines.size() != 1) {
        return fail("A minisign public key is one base64 line, after an optional comment line.");
    }
    auto bytes = base64_decode(lines[0]);
    // 42 bytes are the 2-byte form, the 8-byte key id from offset 2 and the 32-byte key from
    // offset 10.
    if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) {
        return fail("The minisign public key is not an Ed25519 key.");
    }
    MinisignPublicKey key;
    copy_into(key.key_id, *bytes, 2);
    copy_into(key.key, *bytes, 10);
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text)
{
    const std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)
        || std::any_of(lines.begin(), lines.end(), [](std::string_view l) { return l.size() > max_line_length; })) {
        return fail("The signature is not in minisign's format.");
    }
    auto signature = base64_decode(lines[1]);
    // 74 bytes are the form, the key id and a 64-byte signature, at the same offsets as in a key.
    if (!signature || signature->size() != 74 || signature->compare(0, 2, "ED") != 0) {
        return fail("The signature is not a prehashed minisign Ed25519 signature (\"ED\").");
    }
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) {
        return fail("The signature's trusted comment is not signed.");
    }
    MinisignSignature parsed;
    copy_into(parsed.key_id, *signature, 2);
    copy_into(parsed.signature, *signature, 10);
    parsed.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    copy_into(parsed.global_signature, *global, 0);
    return parsed;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view message, const MinisignSignature& signature)
{
    if (!sodium_ready()) {
        return fail("The signature library could not start.");
    }
    // The id only gives a clearer message for a wrong key; a matching id proves nothing until the
    // signatures below hold.
    if (signature.key_id != key.key_id) {
        return fail("The signature was made with another key.");
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
        message.size(), nullptr, 0);
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
        return fail("The signature does not match the file.");
    }
    // The signature's 64 bytes come first, then the comment without its prefix, so a comment taken
    // from another signature does not verify here.
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
            reinterpret_cast<const unsigned char*>(global.data()), global.size(), key.key.data())
        != 0) {
        return fail("The signature's trusted comment does not match.");
    }
    return {};
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view message, std::string_view signature_file)
{
    auto signature = parse_minisign_signature(signature_file);
    if (!signature) {
        return fail(signature.error());
    }
    return verify_minisign(key, message, *signature);
}

} // namespace slv
