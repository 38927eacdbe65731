/*
 * Makes and reads minisign key files, signs text with them, and gathers the facts a release
 * states: its number, its files and their digests. Key making and key parsing share one byte
 * layout and one checksum routine, so a key pair written here reads back here. Signing takes a key
 * as parsing returns it, hashes the message and signs the digest. One helper measures a file on
 * disk, and both the launcher section and the package manifest are built from its results.
 * Failures travel up as messages in a Result, with the file's name in front where a file is at
 * fault.
 */
#include "admin/release_tools.h"

#include "install/launcher_release.h"

#include <cstring>
#include <limits>
#include <vector>

#include <sodium.h>

#include "core/text.h"
#include "install/zip_reader.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace slv {

namespace {

// The secret key file's layout: algorithm, key derivation and checksum names, the derivation's
// salt and limits, then key id, secret key and checksum (encrypted together when a password is set).
constexpr std::size_t kdf_salt_size = 32;
// Key id, secret key and checksum, 104 bytes in one run, because a password encrypts all three as
// a single block.
constexpr std::size_t keynum_size = 8 + 64 + 32;
// Comes to 158 bytes: 6 for the three names, 32 of salt, 8 and 8 for the limits, then the 104 of
// the key block.
constexpr std::size_t secret_file_size = 2 + 2 + 2 + kdf_salt_size + 8 + 8 + keynum_size;
// Counted back from the end, 158 - 104 = 54, which is also where the second limit stops (6 + 32 +
// 8 + 8).
constexpr std::size_t keynum_offset = secret_file_size - keynum_size;

// Walks the bytes from last to first, so the id bytes 01 02 03 04 05 06 07 08 print as
// 0807060504030201.
std::string hex_key_id(const MinisignKeyId& id)
{
    // minisign prints the id as a little-endian 64-bit number.
    char text[17];
    std::string out;
    for (std::size_t i = id.size(); i-- > 0;) {
        std::snprintf(text, sizeof text, "%02X", id[i]);
        out += text;
    }
    return out;
}

// Unkeyed 32-byte BLAKE2b over "Ed", the key id and the secret key, in that order. Making a key
// stores this value and parsing recomputes it, so a change to the order or the inputs would make
// existing password-protected keys read as damaged.
std::array<std::uint8_t, 32> key_checksum(const MinisignKeyId& id, const std::array<std::uint8_t, 64>& key)
{
    std::array<std::uint8_t, 32> checksum{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, checksum.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
    crypto_generichash_update(&state, id.data(), id.size());
    crypto_generichash_update(&state, key.data(), key.size());
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    return checksum;
}

// The explicit size keeps zero bytes, at which a string built from a plain pointer would stop.
std::string bytes_of(const void* data, std::size_t size)
{
    return std::string(static_cast<const char*>(data), size);
}

// Starts at the highest byte and shifts the others in below it: 00 04 00 00 00 00 00 00 gives
// 0x400, or 1024. The caller must have 8 bytes from `offset` on.
std::uint64_t read_le64(const std::string& bytes, std::size_t offset)
{
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;) {
        // Without the cast, a byte of 0x80 or more could widen as a negative char and set all the
        // bits above it.
        value = value << 8 | static_cast<std::uint8_t>(bytes[offset + i]);
    }
    return value;
}

// Decodes the key file to its 158 raw bytes and checks the algorithm and checksum names. The key
// derivation name at bytes 2 and 3 is left to the callers, which need to tell the cases apart. The
// key block may still be encrypted in what is returned.
Result<std::string> secret_key_bytes(std::string_view file)
{
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        const std::size_t end = file.find('\n');
        std::string_view line = file.substr(0, end);
        // Accepts files saved with Windows line ends; the stray '\r' would otherwise become part
        // of the base64 text.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
        // A last line without '\n' has no end position, so the whole rest is removed and the loop
        // stops.
        file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
    }
    // Blank lines were dropped above, so exactly the comment and the base64 line must remain.
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
        return fail("not a minisign secret key file");
    }
    auto bytes = base64_decode(lines[1]);
    // The size is checked before any field is read, which lets the callers use fixed offsets
    // without further checks.
    if (!bytes || bytes->size() != secret_file_size || bytes->compare(0, 2, "Ed") != 0
        || bytes->compare(4, 2, "B2") != 0) {
        return fail("not a minisign Ed25519 secret key");
    }
    return bytes;
}

Result<SignedFile> describe_file(const std::filesystem::path& path)
{
    auto digest = platform::sha256_of_file(path);
    if (!digest) {
        return fail(path.string() + ": " + digest.error());
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        return fail(path.string() + ": " + ec.message());
    }
    // Only the last part of the path becomes the name, so no local folder reaches the manifest.
    return SignedFile{path.filename().string(), size, *digest};
}

} // namespace

Result<MinisignKeyFiles> make_minisign_key_pair()
{
    if (!sodium_ready()) {
        return fail("libsodium could not start");
    }
    // The key id is random and not derived from the key; it only lets a signature name the key
    // that made it.
    MinisignSecretKey secret;
    std::array<std::uint8_t, 32> public_key{};
    crypto_sign_keypair(public_key.data(), secret.key.data());
    randombytes_buf(secret.key_id.data(), secret.key_id.size());

    std::string stored = "Ed";
    // Built by count, since a literal of zero bytes would end at the first one.
    stored += std::string(2, '\0'); // no password
    stored += "B2";
    // No key is derived from this salt when there is no password, but the field must be there to
    // keep the later offsets in place.
    std::string salt(kdf_salt_size, '\0');
    randombytes_buf(salt.data(), salt.size());
    stored += salt;
    stored += std::string(16, '\0'); // no derivation limits without a password
    stored += bytes_of(secret.key_id.data(), secret.key_id.size());
    stored += bytes_of(secret.key.data(), secret.key.size());
    const auto checksum = key_checksum(secret.key_id, secret.key);
    stored += bytes_of(checksum.data(), checksum.size());
    // The key now lives on in `stored`, so this copy is wiped. The checksum had to be taken first;
    // the key id stays, as both comment lines and the public key still need it.
    sodium_memzero(secret.key.data(), secret.key.size());

    const std::string id = hex_key_id(secret.key_id);
    MinisignKeyFiles files;
    // The public line encodes 42 bytes: "Ed", the 8-byte id and the 32-byte key.
    files.public_key = "untrusted comment: minisign public key " + id + "\n"
        + base64_encode("Ed" + bytes_of(secret.key_id.data(), 8) + bytes_of(public_key.data(), 32)) + "\n";
    files.secret_key = "untrusted comment: minisign secret key " + id + "\n" + base64_encode(stored) + "\n";
    sodium_memzero(stored.data(), stored.size());
    return files;
}

Result<bool> minisign_secret_key_encrypted(std::string_view file)
{
    auto bytes = secret_key_bytes(file);
    if (!bytes) {
        return fail(bytes.error());
    }
    // Compares bytes 2 and 3 only, so the answer needs no password and derives nothing.
    const bool encrypted = bytes->compare(2, 2, "Sc") == 0;
    sodium_memzero(bytes->data(), bytes->size());
    return encrypted;
}

Result<MinisignSecretKey> parse_minisign_secret_key(std::string_view file, std::string_view password)
{
    if (!sodium_ready()) {
        return fail("libsodium could not start");
    }
    auto bytes = secret_key_bytes(file);
    if (!bytes) {
        return fail(bytes.error());
    }
    // A separate copy of the last 104 bytes, so that decryption can work in place while the salt
    // and limits are still read from `bytes`.
    std::string keynum = bytes->substr(keynum_offset);
    const bool encrypted = bytes->compare(2, 2, "Sc") == 0;
    if (encrypted) {
        std::string stream(keynum_size, '\0');
        // Stretches the password into as many bytes as the key block has. The salt is read at
        // offset 6, the operations limit at 38 and the memory limit at 46, so the file itself
        // decides how much time and memory this takes.
        if (crypto_pwhash_scryptsalsa208sha256(reinterpret_cast<unsigned char*>(stream.data()), stream.size(),
                password.data(), password.size(), reinterpret_cast<const unsigned char*>(bytes->data() + 6),
                read_le64(*bytes, 6 + kdf_salt_size), static_cast<std::size_t>(read_le64(*bytes, 14 + kdf_salt_size)))
            != 0) {
            return fail("the key's password could not be applied (out of memory?)");
        }
        // Encryption is a plain XOR with the derived stream. A wrong password therefore fails
        // nowhere here; it yields wrong bytes, which the checksum comparison below detects.
        for (std::size_t i = 0; i < keynum.size(); ++i) {
            keynum[i] = static_cast<char>(keynum[i] ^ stream[i]);
        }
        sodium_memzero(stream.data(), stream.size());
    } else if (bytes->compare(2, 2, std::string(2, '\0')) != 0) {
        return fail("the secret key is protected in a way this tool does not know");
    }
    sodium_memzero(bytes->data(), bytes->size());
    MinisignSecretKey key;
    // The block splits at 0, 8 and 72: id, secret key, checksum.
    std::memcpy(key.key_id.data(), keynum.data(), 8);
    std::memcpy(key.key.data(), keynum.data() + 8, 64);
    std::array<std::uint8_t, 32> checksum{};
    std::memcpy(checksum.data(), keynum.data() + 72, 32);
    sodium_memzero(keynum.data(), keynum.size());
    // minisign leaves the checksum of a key without a password all zero.
    const bool unchecked = !encrypted && checksum == std::array<std::uint8_t, 32>{};
    // The exemption holds only for a key without a password. An encrypted key that decrypts to a
    // zero checksum is still compared.
    if (!unchecked && key_checksum(key.key_id, key.key) != checksum) {
        sodium_memzero(key.key.data(), key.key.size());
        return fail("wrong password for the secret key, or a damaged key");
    }
    return key;
}

// Makes two signatures: one over the message's 64-byte digest, and one over that signature
// followed by the trusted comment. The second ties the comment to this very signature, so neither
// can be exchanged alone. The comment is written out as given and must be a single line.
std::string minisign_sign(const MinisignSecretKey& key, std::string_view message, std::string_view trusted_comment)
{
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
        message.size(), nullptr, 0);
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.key.data());
    const std::string global_message = bytes_of(signature.data(), signature.size()) + std::string(trusted_comment);
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
        global_message.size(), key.key.data());
    // "ED" marks a signature over a digest, unlike the "Ed" of the key files. The encoded line
    // holds 74 bytes: 2 of marker, 8 of key id and 64 of signature.
    return "untrusted comment: signature from minisign secret key\n"
        + base64_encode("ED" + bytes_of(key.key_id.data(), 8) + bytes_of(signature.data(), signature.size())) + "\n"
        + "trusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(bytes_of(global.data(), global.size()))
        + "\n";
}

Result<std::uint64_t> next_release_number(const std::filesystem::path& manifest_file,
    const std::optional<MinisignPublicKey>& key, std::optional<std::uint64_t> given, std::string_view channel)
{
    const std::string name = manifest_file.string();
    if (!key) {
        if (!given) {
            return fail("give --public-key FILE to number the release after the signed one at " + name
                + ", or --release N");
        }
        return *given;
    }
    const bool published = platform::path_exists(manifest_file);
    // `concat` appends to the name without a separator and changes the path it is called on, hence
    // the copy.
    const auto signature_file = std::filesystem::path(manifest_file).concat(".minisig");
    if (!published) {
        if (!given) {
            return fail(name + " does not exist: give the first release's number with --release N");
        }
        return *given;
    }
    auto text = platform::read_file(manifest_file);
    auto signature = platform::read_file(signature_file);
    if (!text || !signature) {
        return fail(!text ? name + ": " + text.error() : signature_file.string() + ": " + signature.error());
    }
    // The number and channel below are read from the verified result, never from the raw text.
    auto previous = verify_release(*key, std::move(*text), std::move(*signature));
    if (!previous) {
        return fail(name + " is not a release signed by that key (" + previous.error() + ")");
    }
    if (previous->manifest.channel != channel) {
        return fail(name + " is a release for " + previous->manifest.channel + ", not for "
            + std::string(channel));
    }
    const std::uint64_t last = previous->manifest.release;
    if (given) {
        // Equal is refused too: after release 7, a given 7 fails and 8 passes.
        if (*given <= last) {
            return fail("release " + std::to_string(*given) + " does not grow beyond the published release "
                + std::to_string(last) + "; launchers would refuse it");
        }
        return *given;
    }
    // Adding one to the largest value would wrap round to 0, a number below every published one.
    if (last == std::numeric_limits<std::uint64_t>::max()) {
        return fail("the published release is numbered " + std::to_string(last) + ", and no number follows it");
    }
    return last + 1;
}

Result<LauncherRelease> describe_launcher(const std::string& version, const std::string& lowest,
    const std::optional<std::filesystem::path>& windows_installer,
    const std::optional<std::filesystem::path>& debian_package)
{
    auto current = parse_launcher_version(version);
    auto allowed = parse_launcher_version(lowest);
    if (!current || !allowed) {
        return fail(!current ? current.error() : allowed.error());
    }
    // Equal versions pass; then only the release's own version may play.
    if (*current < *allowed) {
        return fail("The lowest launcher allowed to play, " + lowest + ", is above the launcher's version, " + version
            + ": no launcher could play.");
    }
    if (!windows_installer && !debian_package) {
        return fail("A launcher release needs the Windows installer, the Debian package or both.");
    }
    LauncherRelease launcher{version, std::nullopt, std::nullopt};
    // The pairs hold pointers, so `*build` fills the field inside `launcher` itself. A system
    // whose file was not given keeps its nullopt, and the first file that cannot be read ends the
    // whole description.
    for (auto [file, build] : {std::pair{&windows_installer, &launcher.windows}, std::pair{&debian_package, &launcher.debian}}) {
        if (*file) {
            auto described = describe_file(**file);
            if (!described) {
                return fail(described.error());
            }
            *build = LauncherBuild{std::move(*described), lowest};
        }
    }
    return launcher;
}

Result<ReleaseManifest> describe_release(const std::filesystem::path& package,
    const std::filesystem::path& client_library, std::string version, std::uint64_t release, std::string channel)
{
    ReleaseManifest manifest;
    manifest.release = release;
    manifest.channel = std::move(channel);
    manifest.version = std::string(trim_unicode(version));
    auto package_file = describe_file(package);
    auto library_file = describe_file(client_library);
    if (!package_file || !library_file) {
        return fail(!package_file ? package_file.error() : library_file.error());
    }
    manifest.package = std::move(*package_file);
    // The manifest carries the published names, whatever the files are called on this disk.
    manifest.package.name = "gtasa.zip";
    manifest.client_library = std::move(*library_file);
    manifest.client_library.name = "samp.dll";

    auto archive = ZipArchive::open(package);
    if (!archive) {
        return fail(package.string() + ": " + archive.error());
    }
    // One 256 KiB buffer serves every entry, so memory use does not grow with the size of the
    // entries.
    std::vector<char> buffer(std::size_t{256} * 1024);
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
        const ZipEntry& entry = archive->entry(i);
        // A fresh hash for each entry. A directory feeds it nothing and so gets the digest of
        // empty input.
        platform::Sha256 hash;
        if (!entry.is_directory()) {
            auto stream = archive->open_entry(i);
            if (!stream) {
                return fail(entry.name + ": " + stream.error());
            }
            for (;;) {
                auto n = stream->read(buffer);
                if (!n) {
                    return fail(entry.name + ": " + n.error());
                }
                if (*n == 0) {
                    break;
                }
                hash.update(std::span<const char>(buffer).first(*n));
            }
        }
        // Entries keep the archive's order, and size and digest both describe the unpacked
        // content, not the compressed bytes.
        manifest.entries.push_back(SignedFile{entry.name, entry.uncompressed_size, hash.finish()});
    }
    return manifest;
}

} // namespace slv
