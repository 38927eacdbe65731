#include "install/release_manifest.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace slv {

namespace {

using nlohmann::json;

// The format this launcher reads; a manifest of a later format is refused rather than misread.
constexpr std::uint64_t manifest_format = 1;

Result<SignedFile> signed_file(const json& value)
{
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

json file_json(const SignedFile& file)
{
    return json{{"name", file.name}, {"size", file.size}, {"sha256", platform::to_hex(file.sha256)}};
}

Result<ReleaseManifest> manifest_from(const json& doc)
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
    for (const json& entry : doc["entries"]) {
        auto file = signed_file(entry);
        if (!file) {
            return fail(file.error());
        }
        manifest.entries.push_back(std::move(*file));
    }
    return manifest;
}

} // namespace

Result<ReleaseManifest> parse_release_manifest(std::string_view text)
{
    if (text.size() > max_release_manifest_bytes) {
        return fail("The release manifest is too large.");
    }
    // nlohmann-json reports malformed input by throwing; a manifest comes from the network.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        return fail("The release manifest is not valid JSON.");
    }
    try {
        return manifest_from(doc);
    } catch (const json::exception&) {
        return fail("The release manifest could not be read.");
    }
}

std::string release_manifest_text(const ReleaseManifest& manifest)
{
    json entries = json::array();
    for (const SignedFile& entry : manifest.entries) {
        entries.push_back(file_json(entry));
    }
    const json doc{{"format", manifest_format}, {"release", manifest.release}, {"version", manifest.version},
        {"package", file_json(manifest.package)}, {"client_library", file_json(manifest.client_library)},
        {"entries", std::move(entries)}};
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
                text += (i == 0 ? "\n    " : ",\n    ") + value[i].dump(-1, ' ', false, json::error_handler_t::replace);
            }
            text += value.empty() ? "]" : "\n  ]";
        } else {
            text += value.dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    text += "\n}\n";
    return text;
}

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
    if (auto ok = verify_minisign(key, text, std::string_view(signature)); !ok) {
        return fail(ok.error());
    }
    auto manifest = parse_release_manifest(text);
    if (!manifest) {
        return fail(manifest.error());
    }
    return SignedRelease{std::move(*manifest), std::move(text), std::move(signature)};
}

std::optional<SignedRelease> read_trusted_release(const fs::path& data_dir, const MinisignPublicKey& key)
{
    auto text = platform::read_file(data_dir / trusted_release_file_name);
    auto signature = platform::read_file(data_dir / trusted_release_signature_name);
    if (!text || !signature) {
        return std::nullopt;
    }
    auto release = verify_release(key, std::move(*text), std::move(*signature));
    return release ? std::optional<SignedRelease>(std::move(*release)) : std::nullopt;
}

Result<void> write_trusted_release(const fs::path& data_dir, const SignedRelease& release)
{
    // The signature first: a crash between the two leaves a pair that fails to verify, which
    // reads as no release, never as a release with another's signature.
    if (auto ok = platform::write_file_atomic(data_dir / trusted_release_signature_name, release.signature); !ok) {
        return ok;
    }
    return platform::write_file_atomic(data_dir / trusted_release_file_name, release.text);
}

} // namespace slv
