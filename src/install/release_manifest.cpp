/*
 * Turns release manifests between JSON text and structs, checks their minisign signatures, and
 * keeps the last accepted release in the data folder with a floor that refuses older ones. A
 * candidate goes through verify_release, then check_release_floor against what
 * read_trusted_release found on disk, and write_trusted_release records it; the last of these does
 * not repeat the earlier checks. The signed text is carried along byte for byte beside the parsed
 * manifest, because both the signature and the floor's digest are over those bytes. Kept releases
 * pass through the same verification at every read, with only the demand for a channel dropped.
 */
#include "install/release_manifest.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "install/launcher_release.h"
#include "net/http_client.h"
#include "platform/files.h"

namespace slv {

namespace {

using nlohmann::json;

// The format this launcher reads; a manifest of a later format is refused rather than misread.
constexpr std::uint64_t manifest_format = 1;

// Shared by the package, the client library, the entries and the launcher builds. Any string is
// taken as the name here; launcher_from adds its own stricter rule.
Result<SignedFile> signed_file(const json& value)
{
    // The order within the condition matters: operator[] on a const json with a missing key is
    // undefined behaviour, so contains() must come first. is_number_unsigned takes 12 but refuses
    // -1 and 12.0, so the size converts to 64 bits without a change of sign or a lost fraction.
    if (!value.is_object() || !value.contains("name") || !value["name"].is_string() || !value.contains("size")
        || !value["size"].is_number_unsigned() || !value.contains("sha256") || !value["sha256"].is_string()) {
        return fail("A file of the release lacks its name, size or SHA-256.");
    }
    auto digest = platform::sha256_from_hex(value["sha256"].get<std::string>());
    if (!digest) {
        return fail(digest.error());
    }
    return SignedFile{value["name"].get<std::string>(), value["size"].get<std::uint64_t>(), *digest};
}

// Writes the same three keys that signed_file requires; the two must change together.
json file_json(const SignedFile& file)
{
    return json{{"name", file.name}, {"size", file.size}, {"sha256", platform::to_hex(file.sha256)}};
}

bool is_version_text(const json& value)
{
    return value.is_string() && parse_launcher_version(value.get<std::string>()).has_value();
}

// A build whose key is absent stays empty, which is allowed. A key that is present must hold a
// complete build, or the whole release is refused.
Result<LauncherRelease> launcher_from(const json& value)
{
    if (!value.is_object() || !value.contains("version") || !is_version_text(value["version"])) {
        return fail("The release names its launcher without a version this launcher reads.");
    }
    LauncherRelease launcher;
    launcher.version = value["version"].get<std::string>();
    // Each key is paired with the address of the optional it fills, so one body serves both
    // builds. launcher_json walks the same pairs, and a key added to one belongs in the other.
    for (auto [key, build] : {std::pair{"windows", &launcher.windows}, std::pair{"debian", &launcher.debian}}) {
        if (!value.contains(key)) {
            continue;
        }
        const json& entry = value[key];
        auto file = signed_file(entry);
        if (!file) {
            return fail(file.error());
        }
        // A file name, not a path: it is fetched from the update folder and kept in ours.
        if (file->name.empty() || file->name.find_first_of("/\\:") != std::string::npos || file->name.starts_with(".")) {
            // Reached for an empty name, "a/b", "a\b", "C:x", ".." and ".hidden". The colon counts
            // because on Windows it can introduce a drive or an alternate data stream.
            return fail("The release names a launcher file that is not a plain file name.");
        }
        if (!entry.contains("lowest_version") || !is_version_text(entry["lowest_version"])) {
            return fail("The release names a launcher without the lowest version allowed to play.");
        }
        *build = LauncherBuild{std::move(*file), entry["lowest_version"].get<std::string>()};
    }
    return launcher;
}

// An empty build is left out instead of being written as null: launcher_from would take a null for
// a build that is present and refuse the release.
json launcher_json(const LauncherRelease& launcher)
{
    json doc{{"version", launcher.version}};
    for (auto [key, build] : {std::pair{"windows", &launcher.windows}, std::pair{"debian", &launcher.debian}}) {
        if (*build) {
            json entry = file_json((*build)->file);
            entry["lowest_version"] = (*build)->lowest_version;
            doc[key] = std::move(entry);
        }
    }
    return doc;
}

// `channel_required`: a release offered now must name its channel; one taken by an earlier
// launcher, which read no channel, is still read back for its number and digests.
Result<ReleaseManifest> manifest_from(const json& doc, bool channel_required)
{
    if (!doc.is_object() || !doc.contains("format") || !doc["format"].is_number_unsigned()
        || doc["format"].get<std::uint64_t>() != manifest_format) {
        return fail("The release manifest is not of a format this launcher reads.");
    }
    if (!doc.contains("release") || !doc["release"].is_number_unsigned() || !doc.contains("version")
        || !doc["version"].is_string() || !doc.contains("entries") || !doc["entries"].is_array()) {
        return fail("The release manifest lacks its release number, version or entries.");
    }
    ReleaseManifest manifest;
    manifest.release = doc["release"].get<std::uint64_t>();
    manifest.version = doc["version"].get<std::string>();
    // A channel that is a string is taken. One of another type is refused even for a kept release,
    // while a missing one is refused only when channel_required is set.
    if (doc.contains("channel") && doc["channel"].is_string()) {
        manifest.channel = doc["channel"].get<std::string>();
    } else if (doc.contains("channel") || channel_required) {
        return fail("The release manifest does not name the update server it is for.");
    }
    // An empty string has passed the type test above, so it needs its own refusal; a kept release
    // may still have it.
    if (channel_required && manifest.channel.empty()) {
        return fail("The release manifest does not name the update server it is for.");
    }
    // Must run before the two lookups below, which index the const doc and need both keys to
    // exist.
    for (const char* key : {"package", "client_library"}) {
        if (!doc.contains(key)) {
            return fail("The release manifest lacks its package or client library.");
        }
    }
    auto package = signed_file(doc["package"]);
    auto library = signed_file(doc["client_library"]);
    if (!package || !library) {
        return fail(!package ? package.error() : library.error());
    }
    manifest.package = std::move(*package);
    manifest.client_library = std::move(*library);
    manifest.entries.reserve(doc["entries"].size());
    // One unreadable entry refuses the whole manifest, so no caller gets a partial list. The order
    // of the document is kept, names are not compared with each other, and an empty array gives an
    // empty list.
    for (const json& entry : doc["entries"]) {
        auto file = signed_file(entry);
        if (!file) {
            return fail(file.error());
        }
        manifest.entries.push_back(std::move(*file));
    }
    if (doc.contains("launcher")) {
        auto launcher = launcher_from(doc["launcher"]);
        if (!launcher) {
            return fail(launcher.error());
        }
        manifest.launcher = std::move(*launcher);
    }
    return manifest;
}

Result<ReleaseManifest> parse_manifest(std::string_view text, bool channel_required)
{
    // Measured in bytes before parsing, so the size of the JSON tree built from the text is
    // bounded too.
    if (text.size() > max_release_manifest_bytes) {
        return fail("The release manifest is too large.");
    }
    // nlohmann-json reports malformed input by throwing; a manifest comes from the network.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        return fail("The release manifest is not valid JSON.");
    }
    // Parsing with exceptions off covers only the syntax; get and operator[] can still throw on a
    // value of the wrong type. The catch keeps such an exception from leaving a function that
    // reports through Result.
    try {
        return manifest_from(doc, channel_required);
    } catch (const json::exception&) {
        return fail("The release manifest could not be read.");
    }
}

// The signature is checked over the raw text before any of it is parsed, so unsigned JSON never
// reaches manifest_from. The text is moved into the result last, since both steps before it still
// read it.
Result<SignedRelease> verify_kept(const MinisignPublicKey& key, std::string text, std::string signature,
    bool channel_required)
{
    if (auto ok = verify_minisign(key, text, std::string_view(signature)); !ok) {
        return fail(ok.error());
    }
    auto manifest = parse_manifest(text, channel_required);
    if (!manifest) {
        return fail(manifest.error());
    }
    return SignedRelease{std::move(*manifest), std::move(text), std::move(signature)};
}

// The floor file: the number and the SHA-256 of the manifest text it was raised for.
struct Floor {
    std::uint64_t release = 0;
    platform::Sha256Digest manifest{};
};

Result<Floor> parse_floor(std::string_view text)
{
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("release") || !doc["release"].is_number_unsigned()
        || !doc.contains("manifest_sha256") || !doc["manifest_sha256"].is_string()) {
        return fail("The release floor is damaged.");
    }
    auto digest = platform::sha256_from_hex(doc["manifest_sha256"].get<std::string>());
    if (!digest) {
        return fail(digest.error());
    }
    return Floor{doc["release"].get<std::uint64_t>(), *digest};
}

// The accepted release as kept: the record, else (for a launcher that kept the two files of
// earlier versions) that pair. `present` tells whether anything of either was there.
Result<SignedRelease> read_accepted(const fs::path& data_dir, const MinisignPublicKey& key, bool& present)
{
    const fs::path record = data_dir / trusted_release_record_name;
    // An existing record decides alone. If it cannot be read or verified, the failure is returned
    // with `present` set and the older pair is not tried.
    if (platform::path_exists(record)) {
        present = true;
        auto text = platform::read_file(record);
        if (!text) {
            return fail(text.error());
        }
        auto texts = parse_trusted_release_record(*text);
        if (!texts) {
            return fail(texts.error());
        }
        return verify_kept(key, std::move(texts->manifest), std::move(texts->signature), false);
    }
    const fs::path legacy_text = data_dir / legacy_trusted_release_file_name;
    const fs::path legacy_signature = data_dir / legacy_trusted_release_signature_name;
    // One file of the pair is enough, so half a pair goes on to the reads below instead of passing
    // for a folder where nothing was accepted yet.
    present = platform::path_exists(legacy_text) || platform::path_exists(legacy_signature);
    if (!present) {
        return fail("No release was accepted yet.");
    }
    auto text = platform::read_file(legacy_text);
    auto signature = platform::read_file(legacy_signature);
    if (!text || !signature) {
        return fail(!text ? text.error() : signature.error());
    }
    return verify_kept(key, std::move(*text), std::move(*signature), false);
}

} // namespace

Result<ReleaseManifest> parse_release_manifest(std::string_view text)
{
    return parse_manifest(text, true);
}

std::string release_manifest_text(const ReleaseManifest& manifest)
{
    json entries = json::array();
    for (const SignedFile& entry : manifest.entries) {
        entries.push_back(file_json(entry));
    }
    // The default json object sorts its keys, so the order written here is not that of the output,
    // which starts with channel, client_library, entries and format. The same manifest therefore
    // gives the same text.
    json doc{{"format", manifest_format}, {"release", manifest.release}, {"channel", manifest.channel},
        {"version", manifest.version},
        {"package", file_json(manifest.package)}, {"client_library", file_json(manifest.client_library)},
        {"entries", std::move(entries)}};
    if (manifest.launcher) {
        doc["launcher"] = launcher_json(*manifest.launcher);
    }
    // One entry a line: a maintainer can read it and compare two releases with diff.
    std::string text = "{\n";
    bool first = true;
    for (const auto& [key, value] : doc.items()) {
        text += first ? "" : ",\n";
        first = false;
        text += "  " + json(key).dump() + ": ";
        if (value.is_array()) {
            text += "[";
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Indent -1 keeps each element on one line. The replace handler writes invalid
                // UTF-8 as U+FFFD, where the default would throw.
                text += (i == 0 ? "\n    " : ",\n    ") + value[i].dump(-1, ' ', false, json::error_handler_t::replace);
            }
            // An empty array closes on its own line as "[]"; otherwise the bracket goes below the
            // last element.
            text += value.empty() ? "]" : "\n  ]";
        } else {
            text += value.dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    text += "\n}\n";
    return text;
}

std::string release_channel(std::string_view update_host)
{
    // Host names are case-insensitive and 443 is HTTPS's own port: the same server, one channel.
    std::string host = to_lower_ascii(update_host);
    // The colon is part of the suffix, so "Host:443" becomes "host" while "host:8443" keeps its
    // port.
    if (host.ends_with(":443")) {
        host.resize(host.size() - 4);
    }
    std::string_view folder = update_base_path;
    // Drops the last character, so a base path of "/a/" gives "/a". The path must not be empty, as
    // remove_suffix would then be undefined.
    folder.remove_suffix(1);
    return host + std::string(folder);
}

// A configured channel wins and is used exactly as written, without the lower-casing and port rule
// applied to a host.
std::string release_channel(const DeploymentSettings& settings)
{
    return settings.release_channel.empty() ? release_channel(settings.update_host) : settings.release_channel;
}

// Has three outcomes a caller must tell apart: a key, an empty optional when there is no key text,
// and a failure when the key file cannot be read or the text does not parse. Text given directly
// in the settings wins over the file.
Result<std::optional<MinisignPublicKey>> release_public_key(const DeploymentSettings& settings)
{
    std::string text = settings.release_public_key;
    if (text.empty() && !settings.release_public_key_file.empty()) {
        auto file = platform::read_file(settings.release_public_key_file);
        if (!file) {
            return fail(std::string(release_key_unusable_message));
        }
        text = std::move(*file);
    }
    if (text.empty()) {
        return std::optional<MinisignPublicKey>();
    }
    auto key = parse_minisign_public_key(text);
    if (!key) {
        return fail(std::string(release_key_unusable_message));
    }
    return std::optional<MinisignPublicKey>(*key);
}

Result<SignedRelease> verify_release(const MinisignPublicKey& key, std::string text, std::string signature)
{
    return verify_kept(key, std::move(text), std::move(signature), true);
}

// Both texts share one file so that a single atomic write replaces them together; with two files,
// an interrupted update could pair a new manifest with an old signature.
std::string trusted_release_record_text(const TrustedReleaseTexts& texts)
{
    // In base64: the signature's comments may hold any bytes, and both texts must come back
    // byte for byte for the signature to hold again.
    return json{{"format", 1}, {"manifest_base64", base64_encode(texts.manifest)},
               {"signature_base64", base64_encode(texts.signature)}}
               .dump(2)
        + "\n";
}

// Base64 turns 3 bytes into 4 characters, so a manifest of 3,000,000 bytes takes 4,000,000.
// Dividing first can lose a few characters to rounding, which the extra 65,536 absorb along with
// the signature and the JSON around it.
Result<TrustedReleaseTexts> parse_trusted_release_record(std::string_view text)
{
    // The manifest's bound in base64, and room for the signature.
    if (text.size() > max_release_manifest_bytes / 3 * 4 + 64 * 1024) {
        return fail("The accepted release's record is too large.");
    }
    // The record's format number is its own and does not follow manifest_format, though both are
    // 1.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("format") || !doc["format"].is_number_unsigned()
        || doc["format"].get<std::uint64_t>() != 1 || !doc.contains("manifest_base64")
        || !doc["manifest_base64"].is_string() || !doc.contains("signature_base64")
        || !doc["signature_base64"].is_string()) {
        return fail("The accepted release's record is damaged.");
    }
    auto manifest = base64_decode(doc["manifest_base64"].get<std::string>());
    auto signature = base64_decode(doc["signature_base64"].get<std::string>());
    if (!manifest || !signature) {
        return fail("The accepted release's record is damaged.");
    }
    return TrustedReleaseTexts{std::move(*manifest), std::move(*signature)};
}

// Reports trouble through `damaged` instead of failing, and the floor is the higher of the
// record's number and the floor file's. With a record of release 5 and a floor file at 7, release
// 5 is returned as accepted, the floor is 7 and nothing is marked damaged. With no record and the
// same file, the floor is still 7 but `damaged` is set.
TrustedRelease read_trusted_release(const fs::path& data_dir, const MinisignPublicKey& key)
{
    TrustedRelease trusted;
    bool present = false;
    if (auto accepted = read_accepted(data_dir, key, present)) {
        // The number and digest are taken before `accepted` is moved from below.
        trusted.floor = accepted->manifest.release;
        trusted.floor_manifest = platform::sha256(accepted->text);
        trusted.accepted.emplace(std::move(*accepted));
    } else if (present) {
        trusted.damaged = true;
    }
    const fs::path floor_file = data_dir / release_floor_file_name;
    if (platform::path_exists(floor_file)) {
        auto text = platform::read_file(floor_file);
        auto floor = text ? parse_floor(*text) : Result<Floor>(fail(text.error()));
        if (!floor) {
            trusted.damaged = true;
        } else if (floor->release > trusted.floor) {
            // Only a strictly higher number replaces the values. At equal numbers the digest from
            // the record stays, as it was computed from a text whose signature has just been
            // verified.
            trusted.floor = floor->release;
            trusted.floor_manifest = floor->manifest;
        }
        // A floor without a record: the record's write was lost after the floor rose.
        if (floor && !present && floor->release > 0) {
            trusted.damaged = true;
        }
    }
    return trusted;
}

// With the floor at 7, release 6 is refused and 8 passes. Release 7 passes only if its text has
// the known digest, so a second, different manifest cannot reuse an accepted number; with no
// digest known, the equal number passes.
Result<void> check_release_floor(const TrustedRelease& trusted, const SignedRelease& release)
{
    const std::uint64_t number = release.manifest.release;
    if (number < trusted.floor
        || (number == trusted.floor && trusted.floor_manifest
            && *trusted.floor_manifest != platform::sha256(release.text))) {
        return fail(std::string(release_rollback_message));
    }
    return {};
}

// Never lowers a floor it can read: with 7 on disk, releases 6 and 7 leave the file untouched and
// 8 rewrites it. A file that cannot be read or parsed does not count as a floor and is written
// anew.
Result<void> raise_release_floor(const fs::path& data_dir, const SignedRelease& release)
{
    const fs::path floor_file = data_dir / release_floor_file_name;
    if (platform::path_exists(floor_file)) {
        auto text = platform::read_file(floor_file);
        if (auto floor = text ? parse_floor(*text) : Result<Floor>(fail(text.error()));
            floor && floor->release >= release.manifest.release) {
            return {};
        }
    }
    const std::string text = json{{"release", release.manifest.release},
        {"manifest_sha256", platform::to_hex(platform::sha256(release.text))}}.dump() + "\n";
    return platform::write_file_atomic(floor_file, text);
}

Result<void> write_trusted_release(const fs::path& data_dir, const SignedRelease& release)
{
    // The floor rises before the record is written. If the launcher stops between the two writes,
    // the higher floor already holds, and read_trusted_release copes with a record that is older
    // or absent.
    if (auto ok = raise_release_floor(data_dir, release); !ok) {
        return ok;
    }
    // The older pair may be the only accepted release on disk until this write succeeds, so a
    // failure returns before the deletions below.
    if (auto ok = platform::write_file_atomic(data_dir / trusted_release_record_name,
            trusted_release_record_text({release.text, release.signature}));
        !ok) {
        return ok;
    }
    // The record now stands for them; one left behind by a failed deletion is never read again.
    (void)platform::delete_file(data_dir / legacy_trusted_release_file_name);
    (void)platform::delete_file(data_dir / legacy_trusted_release_signature_name);
    return {};
}

// Includes the names of the older pair, since a data folder used by an earlier launcher may still
// hold their remains.
void remove_trusted_release_leftovers(const fs::path& data_dir)
{
    for (const std::string_view name : {trusted_release_record_name, release_floor_file_name,
             legacy_trusted_release_file_name, legacy_trusted_release_signature_name}) {
        platform::remove_atomic_write_leftovers(data_dir / name);
    }
}

} // namespace slv
