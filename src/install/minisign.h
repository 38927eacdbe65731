// Signatures in minisign's format (Ed25519, over the file's BLAKE2b-512 digest: the "ED" form,
// minisign's default), checked with libsodium. The older "Ed" form, over the file itself, is
// refused: the two bytes naming the form are covered by no signature, so a prehashed signature
// relabelled "Ed" would verify over the digest's bytes taken as a file. A community signs its releases with the
// `minisign` tool or with slv-admin, which writes the same files; the launcher checks them
// against the public key it was built with. Parsing takes bytes from the network: every length
// and field is checked before use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace slv {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{}; // over BLAKE2b-512 of the file
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{}; // over signature + trusted comment
};

// A public key as minisign writes it: its file (an "untrusted comment:" line, then the key), or
// the key's base64 line alone, as `minisign -P` takes it.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// A ".minisig" file: untrusted comment, signature, "trusted comment: ...", global signature.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Success when `signature` is `key`'s over `message` and over its trusted comment.
[[nodiscard]] Result<void> verify_minisign(
    const MinisignPublicKey& key, std::string_view message, const MinisignSignature& signature);

// Both steps at once, from the signature file's text.
[[nodiscard]] Result<void> verify_minisign(
    const MinisignPublicKey& key, std::string_view message, std::string_view signature_file);

// The base64 text of `bytes` and back (standard alphabet, with padding), as minisign writes it.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

// Whether libsodium could start; every function above fails cleanly when it could not.
[[nodiscard]] bool sodium_ready();

} // namespace slv
