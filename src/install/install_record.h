// What the launcher remembers of its own work between runs, in the data folder: the entries of
// the package it last installed (so a later version can be fetched as a difference), and the
// validators of a package download that stopped part-way (so the next attempt can resume it).
// Both are small JSON files replaced atomically; a missing or unreadable one simply means "none".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"
#include "install/zip_reader.h"

namespace slv {

namespace fs = std::filesystem;

inline constexpr std::string_view install_record_file_name = "gta_installed_package.json";
inline constexpr std::string_view download_record_file_name = "gta_download.json";

// One file of the installed package as its central directory described it.
struct InstalledFile {
    std::uint32_t crc32 = 0;
    std::uint64_t size = 0;
};

// The files of the last complete install, keyed by their path relative to the game folder in
// generic form ("data/handling.cfg"). When several entries wrote the same path, the last one
// is kept, as it is the one left on disk.
struct InstallRecord {
    std::string version;
    std::unordered_map<std::string, InstalledFile> files;
};

// The key an entry name is recorded under; empty for a name that names no file.
[[nodiscard]] std::string record_key(std::string_view entry_name);

// The record a successful unpacking of these entries leaves.
[[nodiscard]] InstallRecord make_install_record(std::string version, const std::vector<ZipEntry>& entries);

[[nodiscard]] std::optional<InstallRecord> read_install_record(const fs::path& file);
// The same from a record's text; what the readers above make of what they read.
[[nodiscard]] std::optional<InstallRecord> parse_install_record(std::string_view text);
[[nodiscard]] Result<void> write_install_record(const fs::path& file, const InstallRecord& record);

// A package download in progress: the version it was for, the package's length, and the
// validator (a strong ETag, else Last-Modified) that a resumed request sends in If-Range.
struct DownloadRecord {
    std::string version;
    std::uint64_t length = 0;
    std::string validator;
};

[[nodiscard]] std::optional<DownloadRecord> read_download_record(const fs::path& file);
[[nodiscard]] std::optional<DownloadRecord> parse_download_record(std::string_view text);
[[nodiscard]] Result<void> write_download_record(const fs::path& file, const DownloadRecord& record);

} // namespace slv
