/*
 * Keeps two JSON records between runs: the files of an installed package with their CRC and size,
 * and the details needed to resume a package download. Writing builds a Json object and hands it
 * to write_json, which replaces the file atomically. Reading goes the other way, from file_text
 * through parse_json and field, and ends in a whole record or in none. Paths are built by
 * record_key, so they follow the same reduction as the unpacking itself.
 */
#include "install/install_record.h"

#include "core/json.h"
#include "install/game_package.h"
#include "net/http_client.h"
#include "platform/files.h"

namespace slv {

namespace {

// The false turns parse exceptions off, so damaged text comes back as a discarded value and is
// caught below. Valid JSON that is not an object, such as [] or 5, gives none as well, since the
// callers look up named members.
std::optional<Json> parse_json(std::string_view text)
{
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    return json;
}

Result<void> write_json(const fs::path& file, const Json& json)
{
    // Names were decoded to valid UTF-8 by the reader; replacing keeps dump() from throwing
    // whatever arrives.
    return platform::write_file_atomic(file, json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A missing member and one of the wrong type both give none. Numbers must be stored as unsigned
// integers: 12 is taken, while -1, 12.0 and "12" are not.
template <class T> std::optional<T> field(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) {
            return std::nullopt;
        }
    } else {
        if (!it->is_number_unsigned()) {
            return std::nullopt;
        }
    }
    return it->template get<T>();
}

} // namespace

// Keys go through the same reduction as the paths the package is unpacked to, so
// "..\data\handling.cfg" is recorded as "data/handling.cfg". The UTF-8 bytes are copied unchanged
// from char8_t to char.
std::string record_key(std::string_view entry_name)
{
    const std::u8string key = entry_relative_path(entry_name).generic_u8string();
    return {key.begin(), key.end()};
}

InstallRecord make_install_record(std::string version, const std::vector<ZipEntry>& entries)
{
    InstallRecord record;
    record.version = std::move(version);
    for (const ZipEntry& entry : entries) {
        std::string key = record_key(entry.name);
        if (entry.is_directory() || key.empty()) {
            continue;
        }
        // Entries must come in the order they were unpacked, because a later one replaces an
        // earlier one: "a.txt" followed by "./a.txt" leaves one record, with the second entry's
        // CRC and size.
        record.files.insert_or_assign(std::move(key), InstalledFile{entry.crc32, entry.uncompressed_size});
    }
    return record;
}

namespace {

std::optional<std::string> file_text(const fs::path& file)
{
    if (!platform::is_regular_file(file)) {
        return std::nullopt;
    }
    auto text = platform::read_file(file);
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

} // namespace

std::optional<InstallRecord> read_install_record(const fs::path& file)
{
    const auto text = file_text(file);
    return text ? parse_install_record(*text) : std::nullopt;
}

std::optional<DownloadRecord> read_download_record(const fs::path& file)
{
    const auto text = file_text(file);
    return text ? parse_download_record(*text) : std::nullopt;
}

// All or nothing: one item without a proper path, crc32 or size discards the whole record, so a
// caller never works from a partial list of files. An empty "files" array is accepted.
std::optional<InstallRecord> parse_install_record(std::string_view text)
{
    const auto json = parse_json(text);
    if (!json) {
        return std::nullopt;
    }
    InstallRecord record;
    auto version = field<std::string>(*json, "version");
    const auto files = json->find("files");
    if (!version || files == json->end() || !files->is_array()) {
        return std::nullopt;
    }
    record.version = std::move(*version);
    for (const Json& item : *files) {
        if (!item.is_object()) {
            return std::nullopt;
        }
        auto path = field<std::string>(item, "path");
        auto crc = field<std::uint32_t>(item, "crc32");
        auto size = field<std::uint64_t>(item, "size");
        if (!path || !crc || !size) {
            return std::nullopt;
        }
        record.files.insert_or_assign(std::move(*path), InstalledFile{*crc, *size});
    }
    return record;
}

Result<void> write_install_record(const fs::path& file, const InstallRecord& record)
{
    // Starting from an array matters for a record without files: a default Json would be written
    // as null, which parse_install_record refuses. The items follow the map's order, which is
    // unspecified.
    Json files = Json::array();
    for (const auto& [path, installed] : record.files) {
        files.push_back(Json{{"path", path}, {"crc32", installed.crc32}, {"size", installed.size}});
    }
    return write_json(file, Json{{"version", record.version}, {"files", std::move(files)}});
}

// The three members are required together, so a record lacking one of them counts as no download
// to resume.
std::optional<DownloadRecord> parse_download_record(std::string_view text)
{
    const auto json = parse_json(text);
    if (!json) {
        return std::nullopt;
    }
    auto version = field<std::string>(*json, "version");
    auto length = field<std::uint64_t>(*json, "length");
    auto validator = field<std::string>(*json, "validator");
    if (!version || !length || !validator) {
        return std::nullopt;
    }
    // The validator goes back to the server in If-Range; one that cannot stand in a header (a
    // damaged or edited record) would fail every request, so the record is as good as none and
    // the package comes whole.
    if (!usable_header_field(*validator)) {
        return std::nullopt;
    }
    return DownloadRecord{std::move(*version), *length, std::move(*validator)};
}

Result<void> write_download_record(const fs::path& file, const DownloadRecord& record)
{
    return write_json(
        file, Json{{"version", record.version}, {"length", record.length}, {"validator", record.validator}});
}

} // namespace slv
