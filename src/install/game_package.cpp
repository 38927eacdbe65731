#include "install/game_package.h"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/text.h"
#include "install/file_io.h"
#include "install/zip_reader.h"
#include "platform/files.h"
#include "platform/folder_beneath.h"
#include "platform/sha256.h"
#include "platform/system_error.h"

namespace slv {

namespace {

// Entries are copied to their files in pieces of this size.
constexpr std::size_t copy_piece_size = 8192;

bool starts_with_drive(std::string_view s)
{
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Drops `count` components (and the separators before each) from the front.
std::string_view drop_components(std::string_view s, int count)
{
    for (int i = 0; i < count; ++i) {
        const std::size_t start = s.find_first_not_of('/');
        if (start == std::string_view::npos) {
            return {};
        }
        const std::size_t end = s.find('/', start);
        s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    }
    return s;
}

// Removes a Windows path prefix: "C:", "//server/share", "//?/C:", "//?/UNC/server/share",
// "//?/name" or "//./device". Names are read the same way on every system, so a package behaves
// alike wherever it is unpacked.
std::string_view drop_prefix(std::string_view s)
{
    if (s.starts_with("//?/")) {
        s.remove_prefix(4);
        if (s.starts_with("UNC/")) {
            return drop_components(s.substr(4), 2);
        }
        if (starts_with_drive(s)) {
            return s.substr(2);
        }
        return drop_components(s, 1);
    }
    if (s.starts_with("//./")) {
        return drop_components(s.substr(4), 1);
    }
    if (s.starts_with("//")) {
        return drop_components(s.substr(2), 2);
    }
    if (starts_with_drive(s)) {
        return s.substr(2);
    }
    return s;
}

fs::path utf8_path(std::string_view text)
{
    std::u8string units;
    units.reserve(text.size());
    for (const char c : text) {
        units.push_back(static_cast<char8_t>(c));
    }
    return {units};
}

// `hash`, when given, takes every byte written.
Result<void> write_entry(ZipEntryStream& stream, platform::FolderBeneath& game, const fs::path& relative,
                         std::span<char> buffer, platform::Sha256* hash)
{
    auto file = game.create_file(relative);
    if (!file) {
        return fail(file.error());
    }
    for (;;) {
        auto n = stream.read(buffer);
        if (!n) {
            return fail(n.error());
        }
        if (*n == 0) {
            break;
        }
        if (auto ok = file->write(buffer.first(*n)); !ok) {
            return ok;
        }
        if (hash != nullptr) {
            hash->update(std::span<const char>(buffer.first(*n)));
        }
    }
    return file->close();
}

// What the file system may take for one name: letter case is not told apart on Windows (nor in
// Linux folders with case folding), and Windows drops a name's trailing dots and spaces.
std::string same_file_key(const fs::path& relative)
{
    std::string key;
    for (const fs::path& part : relative) {
        const std::u8string units = part.u8string();
        std::string name = to_lower_unicode(std::string(units.begin(), units.end()));
        while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
            name.pop_back();
        }
        key += name;
        key += '/';
    }
    return key;
}

// The files that more than one entry writes. A file reused by hard link shares its bytes with
// the installed game, and a later entry of the same name would truncate and rewrite them there.
std::set<std::string> names_written_twice(const ZipArchive& archive)
{
    std::map<std::string, int> writes;
    for (const ZipEntry& entry : archive.entries()) {
        if (!entry.is_directory()) {
            ++writes[same_file_key(entry_relative_path(entry.name))];
        }
    }
    std::set<std::string> twice;
    for (const auto& [key, count] : writes) {
        if (count > 1) {
            twice.insert(key);
        }
    }
    return twice;
}

enum class Placement { link, copy };

// The folders on the way were made through FolderBeneath just before, so `target` lies in the
// new folder; an earlier entry of the same name is replaced, as unpacking would truncate it.
Result<void> place_reused_file(const fs::path& source, const fs::path& target, Placement placement)
{
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) {
        return fail(platform::os_error_text(ec));
    }
    if (placement == Placement::link) {
        fs::create_hard_link(source, target, ec);
        if (!ec) {
            return {};
        }
    }
    // File systems without hard links (FAT) still allow a copy.
    ec.clear();
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return fail(platform::os_error_text(ec));
    }
    return {};
}

Result<void> check_placed_file(const fs::path& placed, std::size_t index, const UnpackedEntryCheck& check)
{
    std::error_code ec;
    const auto size = fs::file_size(placed, ec);
    const auto digest = platform::own_kind(placed) == platform::OwnKind::file && !ec
        ? platform::sha256_of_file(placed)
        : Result<platform::Sha256Digest>(fail(placed.string() + " is not a file of its own"));
    if (!digest) {
        return fail(digest.error());
    }
    return check(index, size, *digest);
}

} // namespace

fs::path entry_relative_path(std::string_view name)
{
    name = name.substr(0, name.find('\0'));
    std::string text(name);
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::string_view rest = drop_prefix(text);
    fs::path relative;
    while (!rest.empty()) {
        const std::size_t end = rest.find('/');
        const std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (part.empty() || part == "." || part == "..") {
            continue;
        }
        fs::path component = utf8_path(part);
        // On Windows a part such as "D:x" would carry a drive of its own and replace everything
        // before it when appended; such a part is not an ordinary name there.
        if (component.has_root_path()) {
            continue;
        }
        relative /= component;
    }
    return relative;
}

Result<void> extract_game_package(const fs::path& package, const fs::path& game_dir)
{
    auto archive = ZipArchive::open(package);
    if (!archive) {
        return fail(archive.error());
    }
    return extract_game_package(*archive, game_dir);
}

Result<void> extract_game_package(
    ZipArchive& archive, const fs::path& game_dir, const ReusableFile& reuse, const UnpackedEntryCheck& check)
{
    // Folders and files are made from the game folder's descriptor, never through a link that
    // is already below it. The folder is made once the first entry is known to be readable.
    std::optional<platform::FolderBeneath> game;
    std::array<char, copy_piece_size> buffer{};
    const std::set<std::string> written_twice = reuse ? names_written_twice(archive) : std::set<std::string>();
    for (std::size_t i = 0; i < archive.entry_count(); ++i) {
        const std::optional<fs::path> reused = reuse ? reuse(i) : std::nullopt;
        std::optional<ZipEntryStream> stream;
        if (!reused) {
            auto opened = archive.open_entry(i);
            if (!opened) {
                return fail(opened.error());
            }
            stream.emplace(std::move(*opened));
        }
        if (!game) {
            auto opened = platform::FolderBeneath::open(game_dir);
            if (!opened) {
                return fail(opened.error());
            }
            game.emplace(std::move(*opened));
        }
        const ZipEntry& entry = archive.entry(i);
        const fs::path relative = entry_relative_path(entry.name);
        if (entry.is_directory()) {
            if (auto ok = game->create_folders(relative); !ok) {
                return ok;
            }
            continue;
        }
        if (relative.has_parent_path()) {
            if (auto ok = game->create_folders(relative.parent_path()); !ok) {
                return ok;
            }
        }
        if (reused) {
            const Placement placement
                = written_twice.contains(same_file_key(relative)) ? Placement::copy : Placement::link;
            if (auto ok = place_reused_file(*reused, game_dir / relative, placement); !ok) {
                return ok;
            }
            if (check) {
                // The file was checked where it was found, some time ago and by its name: what
                // now stands in the new folder is checked again, as it is.
                if (auto ok = check_placed_file(game_dir / relative, i, check); !ok) {
                    return ok;
                }
            }
            continue;
        }
        std::optional<platform::Sha256> hash;
        if (check) {
            hash.emplace();
        }
        if (auto ok = write_entry(*stream, *game, relative, buffer, hash ? &*hash : nullptr); !ok) {
            return ok;
        }
        if (check) {
            // A stream ends with an error unless it gave exactly the entry's declared size.
            if (auto ok = check(i, entry.uncompressed_size, hash->finish()); !ok) {
                return ok;
            }
        }
    }
    return {};
}

} // namespace slv
