#include "install/package_update.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include <zlib.h>

#include "core/text.h"
#include "install/delta_plan.h"
#include "install/file_io.h"
#include "install/folder_swap.h"
#include "install/game_package.h"
#include "install/install_record.h"
#include "install/launcher_release.h"
#include "install/release_manifest.h"
#include "install/remote_package.h"
#include "net/http_client.h"
#include "platform/disk_space.h"
#include "platform/file_lock.h"
#include "platform/folder_access.h"
#include "platform/launcher_build.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace slv {

namespace {

tl::unexpected<std::string> unable_to_connect()
{
    return fail(std::string(unable_to_connect_message));
}

std::string installed_version(const LauncherFolders& folders)
{
    const fs::path file = folders.installed_version_file();
    if (platform::is_regular_file(file)) {
        return read_text_file(file).value_or("");
    }
    return read_text_file(folders.launcher_dir() / legacy_version_file_name)
        .value_or(std::string(fallback_installed_version));
}

// Hands out the body in pieces of package_piece_size bytes (a short one only at its end), while
// reading from the connection in larger reads: one read per small piece costs the transfer about
// as much system time again.
class BodyPieces {
public:
    explicit BodyPieces(HttpReply& reply)
        : m_reply(reply)
        , m_buffer(receive_buffer_size)
    {
    }

    // The next piece, empty at the end of the body. Valid until the next call.
    Result<std::span<const char>> next()
    {
        if (m_end - m_begin < package_piece_size && !m_body_ended) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
            while (m_end < package_piece_size) {
                auto n = m_reply.read(std::span(m_buffer).subspan(m_end));
                if (!n) {
                    return fail(n.error());
                }
                if (*n == 0) {
                    m_body_ended = true;
                    break;
                }
                m_end += *n;
            }
        }
        const std::size_t size = std::min(package_piece_size, m_end - m_begin);
        const std::span<const char> piece(m_buffer.data() + m_begin, size);
        m_begin += size;
        return piece;
    }

private:
    static constexpr std::size_t receive_buffer_size = std::size_t{64} * 1024;

    HttpReply& m_reply;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_body_ended = false;
};

// Streams the body to `file` (appending after `start` bytes already there when resuming), one
// progress event per piece, counted over the whole package. Any failure of the transfer itself,
// including a body shorter than announced, is the one connection message.
// `hash`, when given, takes every byte as it is written: the package is never read twice. It
// runs on this thread: a player's download waits on the network far more than SHA-256 (over a
// gigabyte a second) takes, and measured at a line's rate a hashing thread of its own cost more
// (a wake-up per block, and its buffers) than it hid.
Result<void> receive_package(HttpReply& reply, std::uint64_t start, std::uint64_t total, const fs::path& file,
    EventSink& window, platform::Sha256* hash)
{
    OutputFile out;
    if (auto ok = out.open(file, start > 0 ? OutputFile::Mode::append : OutputFile::Mode::truncate); !ok) {
        return ok;
    }
    BodyPieces body(reply);
    std::uint64_t received = start;
    for (;;) {
        auto piece = body.next();
        if (!piece) {
            return unable_to_connect();
        }
        if (piece->empty()) {
            break;
        }
        if (piece->size() > total - received) {
            return unable_to_connect(); // more than the server announced
        }
        if (auto ok = out.write(*piece); !ok) {
            return ok;
        }
        if (hash != nullptr) {
            hash->update(*piece);
        }
        received += piece->size();
        window.emit(gta_progress_event, Json(progress_percent(received, total)));
    }
    if (auto ok = out.close(); !ok) {
        return ok;
    }
    if (received < total) {
        return unable_to_connect();
    }
    return {};
}

std::string size_text(std::uint64_t bytes)
{
    constexpr std::array<const char*, 5> units = {"bytes", "KB", "MB", "GB", "TB"};
    auto value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1000.0 && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    }
    return text;
}

// Refuses, before any byte is fetched, an install that cannot fit. When the free space cannot
// be read the install goes ahead, as it did before the check existed.
Result<void> ensure_free_space(const fs::path& folder, std::uint64_t needed)
{
    const auto free = platform::free_disk_space(folder);
    if (!free || *free >= needed) {
        return {};
    }
    return fail(std::string(not_enough_space_message) + size_text(needed) + " free, and only " + size_text(*free)
        + " is free.");
}

std::uint64_t unpacked_size(const ZipArchive& archive)
{
    std::uint64_t total = 0;
    for (const ZipEntry& entry : archive.entries()) {
        total = saturating_add(total, entry.uncompressed_size);
    }
    return total;
}

struct UpdatePaths {
    fs::path launcher_dir;
    fs::path data_dir;
    fs::path game_dir;
    fs::path version_file;
    fs::path download_file;
    fs::path install_record;
    fs::path download_record;
    fs::path parts_file;  // the ranges fetched by a difference update
    // The game folder being built beside the old one, and the old one between the swap and its
    // removal. Names of the launcher's own, so that a player's "Game Files.old" backup is never
    // taken for a leftover.
    fs::path new_game_dir;
    fs::path old_game_dir;
    // Locked while an install runs, by whichever process runs it.
    fs::path lock_file;
};

UpdatePaths update_paths(const LauncherFolders& folders)
{
    const fs::path launcher = folders.launcher_dir();
    const fs::path data = folders.data_dir();
    const fs::path game = folders.game_dir();
    return UpdatePaths{launcher, data, game, folders.installed_version_file(), launcher / package_file_name,
        data / install_record_file_name, data / download_record_file_name,
        launcher / (std::string(package_file_name) + ".parts"), launcher / (std::string(game_folder_name) + ".slv-new"),
        launcher / (std::string(game_folder_name) + ".slv-old"), launcher / (std::string(game_folder_name) + ".slv-lock")};
}

// The CRC-32 of a file's bytes, read once from start to end.
std::optional<std::uint32_t> file_crc32(const fs::path& path)
{
    auto source = open_file_source(path);
    if (!source) {
        return std::nullopt;
    }
    std::vector<char> buffer(std::size_t{256} * 1024);
    uLong crc = crc32_z(0, Z_NULL, 0);
    for (std::uint64_t offset = 0;;) {
        auto n = (*source)->read_at(offset, buffer);
        if (!n) {
            return std::nullopt;
        }
        if (*n == 0) {
            return static_cast<std::uint32_t>(crc);
        }
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buffer.data()), *n);
        offset += *n;
    }
}

// The file an entry would reuse: below the game folder through folders only (no link on the
// way, none in its place), and still holding the entry's bytes by size and CRC-32, or, for a
// signed release, by size and the SHA-256 that the release names (`signed_entry`). A file the
// player deleted or changed, or the placeholder a launch leaves in the client library's place,
// is fetched again.
// The file an entry names below the game folder, reached through folders only; none when a link
// is on the way or in its place, or it is no file.
std::optional<fs::path> own_file_below(const fs::path& game_dir, std::string_view entry_name)
{
    const fs::path relative = entry_relative_path(entry_name);
    fs::path path = game_dir;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        path /= *it;
        // Asked of the platform: mingw's library takes a junction for a plain folder.
        const platform::OwnKind kind = platform::own_kind(path);
        const bool last = std::next(it) == relative.end();
        if (kind != (last ? platform::OwnKind::file : platform::OwnKind::folder)) {
            return std::nullopt;
        }
    }
    return path;
}

bool intact_on_disk(const fs::path& game_dir, const ZipEntry& entry, const SignedFile* signed_entry)
{
    const auto found = own_file_below(game_dir, entry.name);
    if (!found) {
        return false;
    }
    const fs::path& path = *found;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size != entry.uncompressed_size) {
        return false;
    }
    if (signed_entry != nullptr) {
        const auto digest = platform::sha256_of_file(path);
        return size == signed_entry->size && digest && *digest == signed_entry->sha256;
    }
    return file_crc32(path) == entry.crc32;
}

// Whether the game folder holds every file of the release, by size and SHA-256, all read once.
bool game_holds_release(const fs::path& game_dir, const ReleaseManifest& manifest)
{
    for (const SignedFile& file : manifest.entries) {
        if (file.name.ends_with('/')) {
            if (platform::own_kind(game_dir / entry_relative_path(file.name)) != platform::OwnKind::folder) {
                return false;
            }
            continue;
        }
        const auto found = own_file_below(game_dir, file.name);
        std::error_code ec;
        if (!found || fs::file_size(*found, ec) != file.size || ec) {
            return false;
        }
        const auto digest = platform::sha256_of_file(*found);
        if (!digest || *digest != file.sha256) {
            return false;
        }
    }
    return true;
}

FolderSwapPaths swap_paths(const UpdatePaths& paths)
{
    return FolderSwapPaths{paths.game_dir, paths.new_game_dir, paths.old_game_dir};
}

// The version file and the install record as they were before a swap, to put back if it fails.
struct InstalledLabel {
    std::optional<std::string> version;
    std::optional<std::string> record;
};

std::optional<std::string> file_content(const fs::path& file)
{
    if (!platform::is_regular_file(file)) {
        return std::nullopt;
    }
    auto bytes = platform::read_file(file);
    return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
}

Result<void> put_back(const fs::path& file, const std::optional<std::string>& content)
{
    return content ? platform::write_file_atomic(file, *content) : platform::delete_file(file);
}

// While the folders change places the installed version is unknown: the version file names none
// and there is no install record, so that a crash between the swap and the new version's record
// leaves no folder presented as a version it does not hold. The next call then installs again.
Result<InstalledLabel> withdraw_label(const UpdatePaths& paths)
{
    InstalledLabel label{file_content(paths.version_file), file_content(paths.install_record)};
    if (auto ok = platform::write_file_atomic(paths.version_file, ""); !ok) {
        return fail(ok.error());
    }
    if (auto ok = platform::delete_file(paths.install_record); !ok) {
        (void)put_back(paths.version_file, label.version);
        return fail(ok.error());
    }
    return label;
}

// Builds the new game folder beside the installed one with `build` and swaps it in; the caller
// records it and then deletes the installed folder, left aside. On any failure the installed
// folder, its version and its record stay as they were and nothing of the new folder is left.
Result<void> build_beside_and_swap(const UpdatePaths& paths, const std::function<Result<void>()>& build)
{
    if (auto ok = platform::remove_tree(paths.new_game_dir); !ok) {
        return ok;
    }
    // Made before the first entry, so that a package without entries still builds a folder: the
    // swap takes only a folder that is there.
    if (auto ok = platform::create_directories(paths.new_game_dir); !ok) {
        return ok;
    }
    auto result = build();
    if (result) {
        if (auto label = withdraw_label(paths); !label) {
            result = fail(label.error());
        } else if (result = swap_in_built_folder(swap_paths(paths)); !result) {
            (void)put_back(paths.version_file, label->version);
            (void)put_back(paths.install_record, label->record);
        }
    }
    if (!result) {
        (void)platform::remove_tree(paths.new_game_dir);
    }
    return result;
}

// The signed release's entries name the package's directory, entry for entry, or the package
// is not the one the community signed.
bool release_lists(const ReleaseManifest& manifest, const ZipArchive& directory)
{
    if (manifest.entries.size() != directory.entry_count()) {
        return false;
    }
    for (std::size_t i = 0; i < directory.entry_count(); ++i) {
        const ZipEntry& entry = directory.entry(i);
        if (manifest.entries[i].name != entry.name || manifest.entries[i].size != entry.uncompressed_size) {
            return false;
        }
    }
    return true;
}

// What a signed release says of each unpacked entry must hold of the bytes that came.
UnpackedEntryCheck signed_entry_check(const ReleaseManifest* manifest)
{
    if (manifest == nullptr) {
        return {};
    }
    return [manifest](std::size_t index, std::uint64_t size, const platform::Sha256Digest& digest) -> Result<void> {
        if (index >= manifest->entries.size() || manifest->entries[index].size != size
            || manifest->entries[index].sha256 != digest) {
            return fail(std::string(package_check_failed_message));
        }
        return {};
    };
}

// The new version from the installed one: fetch the plan's ranges, build the new folder beside
// the old one from reused files and fetched entries, and swap it in. Any failure leaves the old
// installation as it was and nothing of the attempt behind.
// With a signed release (`manifest`), every fetched entry is checked against it as it unpacks.
Result<void> update_by_difference(LauncherHttpClient& client, const std::string& url,
    const std::shared_ptr<const RemoteDirectory>& remote, const ZipArchive& directory, const DeltaPlan& plan,
    const UpdatePaths& paths, EventSink& window, const ReleaseManifest* manifest)
{
    auto attempt = [&]() -> Result<void> {
        OutputFile parts;
        if (auto ok = parts.open(paths.parts_file); !ok) {
            return ok;
        }
        std::uint64_t fetched = 0;
        auto stored = fetch_ranges(client, url, remote->validator, plan.ranges, parts, [&](std::size_t n) {
            fetched += n;
            window.emit(gta_progress_event, Json(progress_percent(fetched, plan.fetch_bytes)));
        });
        if (!stored) {
            return fail(stored.error());
        }
        if (auto ok = parts.close(); !ok) {
            return ok;
        }
        auto file = open_file_source(paths.parts_file);
        if (!file) {
            return fail(file.error());
        }
        auto archive = ZipArchive::open(partial_package_source(remote, std::move(*file), std::move(*stored)));
        if (!archive) {
            return fail(archive.error());
        }
        if (archive->entry_count() != directory.entry_count()) {
            return fail("The package's directory changed.");
        }
        return build_beside_and_swap(paths, [&] {
            return extract_game_package(*archive, paths.new_game_dir, [&](std::size_t i) -> std::optional<fs::path> {
                if (plan.fetch[i]) {
                    return std::nullopt;
                }
                return paths.game_dir / entry_relative_path(archive->entry(i).name);
            }, signed_entry_check(manifest));
        });
    };
    auto result = attempt();
    (void)platform::delete_file(paths.parts_file);
    return result;
}

// The whole package to `download_file`, resuming a download of the same version that stopped
// part-way when the server still has the same package.
// `unpacked` is the unpacked size when the package's directory is known, in which case the
// caller has checked the free space already.
// `hash`, when given, ends up holding the digest of the whole download file.
// `signed_size`, with a signed release, is the package's size it names: a server that announces
// another is refused before a byte is written.
Result<void> download_whole_package(LauncherHttpClient& client, const std::string& url, const std::string& published,
    std::optional<std::uint64_t> unpacked, const UpdatePaths& paths, EventSink& window, platform::Sha256* hash,
    std::optional<std::uint64_t> signed_size)
{
    std::optional<HttpReply> reply;
    std::uint64_t start = 0;
    std::uint64_t total = 0;

    const auto earlier = read_download_record(paths.download_record);
    std::error_code ec;
    const std::uint64_t have = platform::is_regular_file(paths.download_file) ? fs::file_size(paths.download_file, ec) : 0;
    if (earlier && earlier->version == published && !earlier->validator.empty() && !ec && have > 0
        && have < earlier->length && (!signed_size || earlier->length == *signed_size)) {
        auto resumed = client.get(url,
            HttpHeaders{{"Range", "bytes=" + std::to_string(have) + "-"}, {"If-Range", earlier->validator}});
        if (!resumed) {
            return unable_to_connect();
        }
        const auto range = parse_content_range(resumed->header("Content-Range").value_or(""));
        if (resumed->status() == 206 && range && range->first == have && range->total == earlier->length
            && range->last + 1 == earlier->length) {
            start = have;
            total = earlier->length;
            reply.emplace(std::move(*resumed));
        } else if (resumed->status() == 200) {
            reply.emplace(std::move(*resumed)); // the package changed: this is the new one, whole
        }
    }
    if (!reply) {
        auto fresh = client.get(url);
        if (!fresh) {
            return unable_to_connect();
        }
        reply.emplace(std::move(*fresh));
    }
    if (start == 0) {
        const std::optional<std::uint64_t> declared = reply->content_length();
        if (!declared) {
            return unable_to_connect();
        }
        if (signed_size && *declared != *signed_size) {
            // Nothing of it is written, and what an earlier attempt left is not the release's.
            (void)platform::delete_file(paths.download_file);
            (void)platform::delete_file(paths.download_record);
            return fail(std::string(package_check_failed_message));
        }
        total = *declared;
        // Written before the first byte, so that a download cut anywhere can be resumed.
        (void)platform::delete_file(paths.download_record);
        if (const std::string validator = reply_validator(*reply); reply->status() == 200 && !validator.empty()) {
            (void)write_download_record(paths.download_record, DownloadRecord{published, total, validator});
        }
    }
    // Without the package's directory, its length is all there is to go by, known only now.
    if (!unpacked) {
        if (auto ok = ensure_free_space(paths.launcher_dir, total - start); !ok) {
            return ok;
        }
    }
    if (hash != nullptr && start > 0) {
        // The part an earlier attempt wrote is hashed once here; the rest as it arrives.
        if (auto ok = hash_file_prefix(paths.download_file, start, *hash); !ok) {
            return ok;
        }
    }
    return receive_package(*reply, start, total, paths.download_file, window, hash);
}

// The new folder is in place: what it holds, the downloads it no longer needs (of either kind: a
// killed earlier attempt may have left the other one), then (last, as the mark of a finished
// install) the version; only then is the installed folder, set aside by the swap, deleted, so
// that a crash while it goes leaves a recorded install. Without its record the next update is a
// whole download, so a failure to write it is not the player's concern.
PackageUpdateOutcome finish_install(const UpdatePaths& paths, const std::string& published,
    const ZipArchive& package, const std::optional<SignedRelease>& release)
{
    (void)write_install_record(paths.install_record, make_install_record(published, package.entries()));
    // The release that the new folder was checked against: the client library's digest. Without
    // it the install is not finished: the version stays withdrawn and the old folder set aside,
    // which the next start settles, installing again against the floor that rose before the swap.
    if (release) {
        if (auto ok = write_trusted_release(paths.data_dir, *release); !ok) {
            return fail(std::string(release_record_unwritable_message));
        }
    }
    (void)platform::delete_file(paths.download_file);
    (void)platform::delete_file(paths.download_record);
    (void)platform::delete_file(paths.parts_file);
    auto recorded = platform::write_file_atomic(paths.version_file, published);
    (void)platform::remove_tree(paths.old_game_dir);
    if (!recorded) {
        return fail(recorded.error());
    }
    return std::string(package_installed_message);
}

// The release the update server publishes, checked against the deployment's key before a byte
// of the game is fetched: signed by that key, naming the published version, and no older than
// the release this launcher installed last. `kept`, when given, receives what the launcher kept
// of earlier releases as it stood before this call raised the floor.
Result<SignedRelease> fetch_signed_release(LauncherHttpClient& client, const DeploymentSettings& settings,
    std::uint64_t stamp, const MinisignPublicKey& key, const std::string& published, const fs::path& data_dir,
    TrustedRelease* kept = nullptr)
{
    remove_trusted_release_leftovers(data_dir);
    TrustedRelease trusted = read_trusted_release(data_dir, key);
    auto manifest_reply = client.get(update_file_url(settings, release_manifest_file, stamp));
    if (!manifest_reply) {
        return unable_to_connect();
    }
    auto manifest = read_whole_body(*manifest_reply, max_release_manifest_bytes);
    if (!manifest) {
        return unable_to_connect();
    }
    auto signature_reply = client.get(update_file_url(settings, release_signature_file, stamp));
    if (!signature_reply) {
        return unable_to_connect();
    }
    auto signature = signature_reply->text();
    if (!signature) {
        return unable_to_connect();
    }
    auto release = verify_release(key, std::move(*manifest), std::move(*signature));
    if (!release) {
        return fail(std::string(release_unverified_message));
    }
    if (release->manifest.channel != release_channel(settings)) {
        return fail(std::string(release_channel_mismatch_message));
    }
    if (trim_unicode(release->manifest.version) != published) {
        return fail(std::string(release_version_mismatch_message));
    }
    // The community can stop launchers it no longer trusts to guard the game (older folder
    // rules, a replaced key): they refuse PLAY before they install anything.
    if (auto ok = check_launcher_may_play(
            release->manifest, platform::launcher_update_road(), platform::running_launcher_version());
        !ok) {
        return fail(ok.error());
    }
    if (auto ok = check_release_floor(trusted, *release); !ok) {
        return fail(ok.error());
    }
    // Before anything of the release changes the disk: whatever a kill then leaves, no release
    // below this one is taken again.
    if (auto ok = raise_release_floor(data_dir, *release); !ok) {
        return fail(std::string(release_record_unwritable_message));
    }
    if (kept != nullptr) {
        *kept = std::move(trusted);
    }
    return release;
}

} // namespace

std::uint64_t progress_percent(std::uint64_t received, std::uint64_t declared)
{
    const double percent = std::round(static_cast<double>(received) / static_cast<double>(declared) * 100.0);
    if (!(percent > 0.0)) {
        return 0; // negative, zero or NaN
    }
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (percent >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(percent);
}

PackageUpdateOutcome download_gta_sa(
    const DeploymentSettings& settings, const LauncherFolders& folders, EventSink& window, GameFolderGate& gate)
{
    // Two installs at once would write the same download file and folders; the page never asks
    // for a second, so one that arrives is refused rather than queued behind a long download.
    const auto install = gate.begin_install();
    if (!install) {
        return fail(std::string(install_running_message));
    }
    prepare_launcher_folders(folders);
    const UpdatePaths paths = update_paths(folders);
    // Another process may install into the same folder (a second account on one game folder, the
    // maintainers' tool): the folder's lock keeps them apart as the gate keeps threads apart.
    auto folder_lock = platform::FileLock::try_take(paths.lock_file);
    if (!folder_lock) {
        return fail(folder_lock.error());
    }
    if (!*folder_lock) {
        return fail(std::string(install_running_message));
    }
    // Files here are checked and later used by name: nobody else may be able to swap them.
    for (const fs::path& folder : {paths.launcher_dir, paths.data_dir}) {
        if (platform::others_can_write(folder)) {
            return fail(std::string(shared_folder_message_start) + folder.string() + std::string(shared_folder_message_end));
        }
    }
    // Before anything else: a swap that a crash cut short leaves the game under the launcher's
    // own names, and the version check below looks for the game folder.
    recover_interrupted_swap(swap_paths(paths));
    // This call alone writes these files now; what a crash left of earlier writes goes.
    for (const fs::path& file : {paths.version_file, paths.install_record, paths.download_record}) {
        platform::remove_atomic_write_leftovers(file);
    }
    const fs::path game_dir = folders.game_dir();
    const fs::path version_file = folders.installed_version_file();
    const fs::path download_file = folders.launcher_dir() / package_file_name;

    auto stamp = cache_bust_stamp();
    if (!stamp) {
        return std::nullopt;
    }
    auto client = make_http_client(settings, package_request_timeout_seconds);
    if (!client) {
        return fail(client.error());
    }

    auto version_reply = client->get(update_file_url(settings, published_version_file, *stamp));
    if (!version_reply) {
        return unable_to_connect();
    }
    // Any status will do: whatever body arrives is the published version.
    auto published_text = version_reply->text();
    if (!published_text) {
        return unable_to_connect();
    }
    const std::string published(trim_unicode(*published_text));

    // With a release key, nothing is fetched, reused or kept that the signed release does not
    // vouch for; without one, the update server is trusted as it always was.
    const auto key = release_public_key(settings);
    if (!key) {
        return fail(key.error());
    }
    std::optional<SignedRelease> release;
    TrustedRelease kept;
    if (*key) {
        auto checked = fetch_signed_release(*client, settings, *stamp, **key, published, paths.data_dir, &kept);
        if (!checked) {
            return fail(checked.error());
        }
        release.emplace(std::move(*checked));
        if (auto notice = newer_launcher_status(
                release->manifest, platform::launcher_update_road(), platform::running_launcher_version())) {
            emit_play_notice(window, *notice);
        }
    }
    const ReleaseManifest* manifest = release ? &release->manifest : nullptr;

    if (platform::path_exists(game_dir) && published == trim_unicode(installed_version(folders))) {
        if (!release) {
            return std::string(already_up_to_date_message);
        }
        if (kept.accepted && !kept.damaged && kept.accepted->text == release->text) {
            return std::string(already_up_to_date_message);
        }
        // A game installed before this release was accepted (by a launcher without the key, or
        // one whose record was lost or damaged), or a release re-signed for the same version: the
        // installed files are checked against it once. What differs is fetched below, as an update.
        if (game_holds_release(game_dir, release->manifest)) {
            if (auto ok = write_trusted_release(paths.data_dir, *release); !ok) {
                return fail(std::string(release_record_unwritable_message));
            }
            return std::string(already_up_to_date_message);
        }
    }

    const std::string url = update_file_url(settings, package_file_name, *stamp);

    // The package's central directory, when the server answers range requests: it tells how
    // much room the install needs and, beside an earlier install, which entries changed. Without
    // it the package is downloaded whole, as any failure on this road silently leads to.
    std::shared_ptr<const RemoteDirectory> remote;
    std::optional<ZipArchive> directory;
    // A package of another size than the signed one is not the community's: its ranges are not
    // fetched, and the whole download refuses it before a byte is written.
    if (auto fetched = fetch_remote_directory(*client, url);
        fetched && (!manifest || fetched->package_size == manifest->package.size)) {
        remote = std::make_shared<const RemoteDirectory>(std::move(*fetched));
        if (auto opened = ZipArchive::open(partial_package_source(remote, nullptr, {}))) {
            directory.emplace(std::move(*opened));
        }
    }

    // A directory that the signed release does not list is no package of the community's; the
    // whole download then fails its check too, unless it was only this reply that was altered.
    if (directory && platform::is_directory(game_dir) && (!manifest || release_lists(*manifest, *directory))) {
        if (const auto record = read_install_record(paths.install_record)) {
            const auto signed_entry = [&](const ZipEntry& entry) -> const SignedFile* {
                return manifest ? &manifest->entries[static_cast<std::size_t>(&entry - directory->entries().data())]
                                : nullptr;
            };
            const DeltaPlan plan = plan_delta(directory->entries(), directory->directory_start(), remote->tail_start,
                [&](const ZipEntry& entry) {
                    return matches_record(entry, *record) && intact_on_disk(game_dir, entry, signed_entry(entry));
                });
            if (auto ok = ensure_free_space(paths.launcher_dir, saturating_add(plan.fetch_bytes, plan.unpacked_bytes));
                !ok) {
                return fail(ok.error());
            }
            if (update_by_difference(*client, url, remote, *directory, plan, paths, window, manifest)) {
                return finish_install(paths, published, *directory, release);
            }
        }
    }

    std::optional<std::uint64_t> unpacked;
    if (directory) {
        unpacked = unpacked_size(*directory);
        if (auto ok = ensure_free_space(paths.launcher_dir, saturating_add(remote->package_size, *unpacked)); !ok) {
            return fail(ok.error());
        }
    }
    std::optional<platform::Sha256> hash;
    if (manifest) {
        hash.emplace();
    }
    const std::optional<std::uint64_t> signed_size
        = manifest ? std::optional<std::uint64_t>(manifest->package.size) : std::nullopt;
    if (auto ok = download_whole_package(
            *client, url, published, unpacked, paths, window, hash ? &*hash : nullptr, signed_size);
        !ok) {
        return fail(ok.error());
    }
    if (manifest) {
        std::error_code ec;
        const std::uint64_t size = fs::file_size(paths.download_file, ec);
        if (ec || size != manifest->package.size || hash->finish() != manifest->package.sha256) {
            // Not a byte of it is unpacked, and none of it is resumed from next time.
            (void)platform::delete_file(paths.download_file);
            (void)platform::delete_file(paths.download_record);
            return fail(std::string(package_check_failed_message));
        }
    }

    // The whole package is on disk; it is unpacked beside the installed game, which is replaced
    // only once every entry has been unpacked and checked. The download stays when that fails.
    // With a signed release every entry is checked again as it unpacks: the file is read anew by
    // its name, after the digest of what was downloaded.
    auto package = ZipArchive::open(download_file);
    if (!package) {
        return fail(package.error());
    }
    if (manifest && !release_lists(*manifest, *package)) {
        return fail(std::string(package_check_failed_message));
    }
    if (auto ok = build_beside_and_swap(paths,
            [&] { return extract_game_package(*package, paths.new_game_dir, {}, signed_entry_check(manifest)); });
        !ok) {
        return fail(ok.error());
    }
    return finish_install(paths, published, *package, release);
}


Result<std::string> read_whole_body(HttpReply& reply, std::size_t limit)
{
    std::string body;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto n = reply.read(buffer);
        if (!n) {
            return fail(n.error());
        }
        if (*n == 0) {
            return body;
        }
        if (body.size() + *n > limit) {
            return fail("The reply is too large.");
        }
        body.append(buffer.data(), *n);
    }
}

} // namespace slv
