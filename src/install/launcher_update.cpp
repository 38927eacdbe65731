/*
 * Fetches a signed release, downloads the launcher installer it names, and hands that installer
 * over to be run at a later point. check_launcher_update verifies the release, keeps it in the
 * update folder and fills a part file that becomes the installer once its digest matches.
 * waiting_launcher_update trusts none of those files as they lie and verifies release and
 * installer again. start_launcher_update leaves a note of the attempt, which
 * settle_launcher_update reads at the next start to tell success from failure. The state passed
 * between these steps lives in files in that folder, so each step also clears what no longer
 * applies.
 */
#include "install/launcher_update.h"

#include <initializer_list>
#include <span>
#include <vector>

#include "install/file_io.h"
#include "install/launcher_release.h"
#include "install/package_update.h"
#include "install/release_manifest.h"
#include "install/remote_package.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace slv {

namespace {

constexpr std::string_view seen_file = "seen.json";
constexpr std::string_view seen_signature_file = "seen.json.minisig";
constexpr std::string_view attempt_file = "attempt";
constexpr std::string_view failed_file = "failed";
constexpr std::string_view part_suffix = ".part";
constexpr std::size_t read_size = std::size_t{64} * 1024;

fs::path update_dir(const fs::path& data_dir)
{
    return data_dir / launcher_update_folder_name;
}

// Every file of the update's folder but the ones named.
void remove_all_but(const fs::path& dir, std::initializer_list<std::string_view> keep)
{
    // Errors end the loop quietly, so a folder that does not exist yet is simply nothing to clear.
    // Names are compared whole, and subfolders that are not named go too.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool kept = false;
        for (const std::string_view k : keep) {
            kept = kept || name == k;
        }
        if (!kept) {
            (void)platform::remove_tree(it->path());
        }
    }
}

// A file that is missing, is not a regular file or cannot be read gives none, which compares
// unequal to any text the callers test it against.
std::optional<std::string> read_kept(const fs::path& file)
{
    if (!platform::is_regular_file(file)) {
        return std::nullopt;
    }
    auto text = platform::read_file(file);
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// Any status but 200 is reported as a failed connection, so an error page is never taken for a
// manifest.
Result<std::string> read_body(HttpReply& reply, std::size_t limit)
{
    if (reply.status() != 200) {
        return fail(std::string(unable_to_connect_message));
    }
    return read_whole_body(reply, limit);
}

// The kept release, verified again and still meant for this deployment.
std::optional<SignedRelease> kept_release(const DeploymentSettings& settings, const MinisignPublicKey& key,
    const fs::path& dir)
{
    // Text and signature count only as a pair. The channel is compared again because the settings
    // may name another deployment than when the release was kept.
    auto text = read_kept(dir / seen_file);
    auto signature = read_kept(dir / seen_signature_file);
    if (!text || !signature) {
        return std::nullopt;
    }
    auto release = verify_release(key, std::move(*text), std::move(*signature));
    if (!release || release->manifest.channel != release_channel(settings)) {
        return std::nullopt;
    }
    return std::move(*release);
}

// Whether `file` holds exactly the signed bytes.
bool holds(const fs::path& file, const SignedFile& signed_file)
{
    std::error_code ec;
    // The size is compared first, so a file of the wrong length is turned down without being
    // hashed. file_size runs before `ec` is read, so its own failure also gives false.
    if (!platform::is_regular_file(file) || fs::file_size(file, ec) != signed_file.size || ec) {
        return false;
    }
    const auto digest = platform::sha256_of_file(file);
    return digest && *digest == signed_file.sha256;
}

// Downloads the installer into `part`, continuing what an earlier check left there, and moves it
// to `installer` once its size and digest are the signed ones. A part that turns out wrong
// (longer than the signed size, another digest) is deleted.
Result<void> download_installer(LauncherHttpClient& client, const std::string& url, const SignedFile& signed_file,
    const fs::path& part, const fs::path& installer, const std::function<bool()>& stopped)
{
    const std::uint64_t size = signed_file.size;
    std::error_code ec;
    std::uint64_t have = platform::is_regular_file(part) ? fs::file_size(part, ec) : 0;
    // A part as long as the installer or longer leaves no bytes to ask for, so it is dropped and
    // the download starts from zero.
    if (ec || have >= size) {
        (void)platform::delete_file(part);
        have = 0;
    }
    std::optional<HttpReply> reply;
    if (have > 0) {
        auto resumed = client.get(url, HttpHeaders{{"Range", "bytes=" + std::to_string(have) + "-"}});
        if (!resumed) {
            return fail(resumed.error());
        }
        const auto range = parse_content_range(resumed->header("Content-Range").value_or(""));
        // The reply is used only if it covers exactly the missing tail. With 400 of 1000 bytes
        // present, it must be a 206 for bytes 400 to 999 of 1000; anything else could not be
        // appended to the part correctly.
        if (resumed->status() == 206 && range && range->first == have && range->total == size
            && range->last + 1 == size) {
            reply.emplace(std::move(*resumed));
        } else {
            have = 0; // no usable range: the whole installer again
        }
    }
    if (!reply) {
        auto whole = client.get(url);
        if (!whole) {
            return fail(whole.error());
        }
        reply.emplace(std::move(*whole));
    }
    // A resumed reply has already had its status and range checked, so only a whole download is
    // tested here. A server that declares no length passes, as the loop below counts the bytes
    // anyway.
    if (have == 0) {
        if (reply->status() != 200) {
            return fail("the update server answered " + std::to_string(reply->status()) + " for the installer");
        }
        if (const auto declared = reply->content_length(); declared && *declared != size) {
            return fail("the update server offers an installer of another size than the release names");
        }
    }

    platform::Sha256 hash;
    // The digest covers the whole installer, so the bytes already on disk must go through the hash
    // before the new ones.
    if (have > 0) {
        if (auto ok = hash_file_prefix(part, have, hash); !ok) {
            return ok;
        }
    }
    OutputFile out;
    if (auto ok = out.open(part, have > 0 ? OutputFile::Mode::append : OutputFile::Mode::truncate); !ok) {
        return ok;
    }
    std::vector<char> buffer(read_size);
    std::uint64_t received = have;
    for (;;) {
        // Stopping leaves the part in place, so the next check continues from the bytes written so
        // far.
        if (stopped && stopped()) {
            (void)out.close();
            return fail("the download was stopped");
        }
        auto n = reply->read(buffer);
        if (!n) {
            (void)out.close();
            return fail(n.error());
        }
        if (*n == 0) {
            break;
        }
        // `received` never exceeds `size`, so the subtraction cannot wrap. With 900 of 1000 bytes
        // received, a piece of 101 is refused before any of it is written.
        if (*n > size - received) {
            (void)out.close();
            (void)platform::delete_file(part);
            return fail("the update server sent more of the installer than the release names");
        }
        const std::span<const char> piece(buffer.data(), *n);
        if (auto ok = out.write(piece); !ok) {
            return ok;
        }
        hash.update(piece);
        received += *n;
    }
    // The file is closed before its digest is judged and before it is moved, so a failure while
    // closing is reported and never yields an installer.
    if (auto ok = out.close(); !ok) {
        return ok;
    }
    if (received < size) {
        return fail("the installer's download broke off"); // resumed by the next check
    }
    if (hash.finish() != signed_file.sha256) {
        (void)platform::delete_file(part);
        return fail("the downloaded installer is not the one the release names");
    }
    // Only a complete part with the right digest takes the installer's name, so an interrupted
    // download is never found under it.
    return platform::move_replace(part, installer);
}

struct Attempt {
    std::string digest;
    std::string version;
};

// The first line is the digest and the rest is the version, without its trailing line breaks:
// "ab12\n1.4.0\r\n" gives "ab12" and "1.4.0". Without a line break the whole text is the digest
// and the version is empty.
std::optional<Attempt> read_attempt(const fs::path& dir)
{
    auto text = read_kept(dir / attempt_file);
    if (!text) {
        return std::nullopt;
    }
    const std::size_t line = text->find('\n');
    if (line == std::string::npos) {
        return Attempt{*text, {}};
    }
    std::string version = text->substr(line + 1);
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) {
        version.pop_back();
    }
    return Attempt{text->substr(0, line), std::move(version)};
}

// Both versions must parse. An empty or malformed one gives false, which settle_launcher_update
// treats as nothing left to report.
bool newer(std::string_view version, std::string_view running)
{
    const auto a = parse_launcher_version(version);
    const auto b = parse_launcher_version(running);
    return a && b && *a > *b;
}

} // namespace

Result<LauncherUpdateCheck> check_launcher_update(LauncherHttpClient& client, const DeploymentSettings& settings,
    const MinisignPublicKey& key, const fs::path& data_dir, platform::LauncherUpdateRoad road,
    std::string_view running, std::uint64_t stamp, const std::function<bool()>& stopped)
{
    const fs::path dir = update_dir(data_dir);
    auto manifest_reply = client.get(update_file_url(settings, release_manifest_file, stamp));
    if (!manifest_reply) {
        return fail(manifest_reply.error());
    }
    auto text = read_body(*manifest_reply, max_release_manifest_bytes);
    if (!text) {
        return fail(text.error());
    }
    // The same release as last time needs no second request: its signature was kept with it.
    std::string signature;
    // The whole text is compared, so one changed byte in the manifest means its signature is
    // fetched anew.
    const bool seen_before = read_kept(dir / seen_file) == *text;
    if (auto kept = read_kept(dir / seen_signature_file); seen_before && kept) {
        signature = std::move(*kept);
    } else {
        auto signature_reply = client.get(update_file_url(settings, release_signature_file, stamp));
        if (!signature_reply) {
            return fail(signature_reply.error());
        }
        auto fetched = signature_reply->status() == 200 ? signature_reply->text()
                                                         : fail(std::string(unable_to_connect_message));
        if (!fetched) {
            return fail(fetched.error());
        }
        signature = std::move(*fetched);
    }
    // The signature is checked in both cases, including when text and signature match what was
    // kept; being seen before saves a request, not the check.
    auto release = verify_release(key, *text, signature);
    if (!release) {
        return fail(std::string(release_unverified_message));
    }
    if (release->manifest.channel != release_channel(settings)) {
        return fail(std::string(release_channel_mismatch_message));
    }
    // An older release replayed by the server names no launcher this one would take.
    if (auto ok = check_release_floor(read_trusted_release(data_dir, key), *release); !ok) {
        return fail(ok.error());
    }
    (void)platform::create_directories(dir);
    // Only a release that has passed the signature, channel and floor checks gets here, so a
    // rejected one never replaces the kept copy.
    if (!seen_before || !platform::is_regular_file(dir / seen_signature_file)) {
        if (auto ok = platform::write_file_atomic(dir / seen_file, release->text); !ok) {
            return fail(ok.error());
        }
        if (auto ok = platform::write_file_atomic(dir / seen_signature_file, release->signature); !ok) {
            return fail(ok.error());
        }
    }

    // `build` points into `release`, which therefore has to stay in scope until the download is
    // done.
    const LauncherBuild* build = launcher_build_for(release->manifest, road);
    if (build == nullptr || !newer_launcher_version(release->manifest, road, running)) {
        // Installers and parts go, as none of them is wanted now. The notes on the last attempt
        // and on a failed installer stay, since other steps still read them.
        remove_all_but(dir, {seen_file, seen_signature_file, attempt_file, failed_file});
        return LauncherUpdateCheck::no_newer_launcher;
    }
    const std::string digest = platform::to_hex(build->file.sha256);
    // Naming the part after the digest ties it to one installer: when the release names another,
    // the old part no longer matches the names to keep and is removed, so two installers' bytes
    // are never joined.
    const std::string part_name = digest + std::string(part_suffix);
    remove_all_but(dir, {seen_file, seen_signature_file, attempt_file, failed_file, build->file.name, part_name});
    // Tested before anything is downloaded, so an installer that already failed costs no further
    // traffic. A release with a different digest passes.
    if (read_kept(dir / failed_file) == digest) {
        return LauncherUpdateCheck::refused;
    }
    const fs::path installer = dir / build->file.name;
    // An installer finished by an earlier check is hashed again but not fetched again. One that
    // does not match is deleted below and downloaded anew.
    if (holds(installer, build->file)) {
        return LauncherUpdateCheck::waiting;
    }
    (void)platform::delete_file(installer);
    if (auto ok = download_installer(
            client, update_file_url(settings, build->file.name, stamp), build->file, dir / part_name, installer, stopped);
        !ok) {
        return fail(ok.error());
    }
    return LauncherUpdateCheck::waiting;
}

std::optional<WaitingLauncherUpdate> waiting_launcher_update(const DeploymentSettings& settings,
    const MinisignPublicKey& key, const fs::path& data_dir, platform::LauncherUpdateRoad road,
    std::string_view running)
{
    const fs::path dir = update_dir(data_dir);
    // Without the folder no check has kept anything, so there is nothing to verify or clear.
    if (!platform::is_directory(dir)) {
        return std::nullopt;
    }
    const auto release = kept_release(settings, key, dir);
    const LauncherBuild* build = release ? launcher_build_for(release->manifest, road) : nullptr;
    // The order matters: `build` is null when no release could be verified, and only after that
    // test may release->manifest be read. An installer whose digest is noted as failed is not
    // offered again.
    if (build == nullptr || !newer_launcher_version(release->manifest, road, running)
        || read_kept(dir / failed_file) == platform::to_hex(build->file.sha256)) {
        // Nothing here may run: a release that no longer verifies takes its installer with it.
        remove_all_but(dir, {seen_file, seen_signature_file, attempt_file, failed_file});
        return std::nullopt;
    }
    const fs::path installer = dir / build->file.name;
    if (!platform::is_regular_file(installer)) {
        return std::nullopt; // still downloading
    }
    // The file may have changed since its download, so its size and digest are compared with the
    // signed ones right before it is offered to run. A mismatch deletes it, and a later check can
    // download it again.
    if (!holds(installer, build->file)) {
        (void)platform::delete_file(installer);
        return std::nullopt;
    }
    return WaitingLauncherUpdate{
        release->manifest.launcher->version, installer, platform::to_hex(build->file.sha256)};
}

Result<void> start_launcher_update(const fs::path& data_dir, const WaitingLauncherUpdate& update,
    const std::function<Result<void>(const fs::path&)>& start)
{
    const fs::path dir = update_dir(data_dir);
    // The note has to be on disk before the installer runs, because the next start has nothing
    // else to tell it that an update was tried. If it cannot be written, the installer is not
    // started.
    if (auto ok = platform::write_file_atomic(dir / attempt_file, update.digest + "\n" + update.version); !ok) {
        return ok;
    }
    if (auto started = start(update.installer); !started) {
        (void)platform::delete_file(dir / attempt_file);
        return started;
    }
    return {};
}

// The outcome is read from the running version alone. After an attempt at 1.4.0, a launcher that
// runs as 1.4.0 or later counts as updated, while one still at 1.3.0 means the installer failed.
// Without an attempt note nothing is touched.
std::optional<std::string> settle_launcher_update(const fs::path& data_dir, std::string_view running)
{
    const fs::path dir = update_dir(data_dir);
    const auto attempt = read_attempt(dir);
    if (!attempt) {
        return std::nullopt;
    }
    if (!newer(attempt->version, running)) {
        // It installed: this is the launcher it brought (or a newer one).
        remove_all_but(dir, {seen_file, seen_signature_file});
        return std::nullopt;
    }
    // Still the launcher it was to replace: the installer did not install. Its digest stays so
    // that the same installer is neither fetched nor run again; a newer release brings another.
    (void)platform::write_file_atomic(dir / failed_file, attempt->digest);
    // The attempt note is not among the names kept, so the next start finds no attempt and the
    // message is not repeated. The installer itself goes as well.
    remove_all_but(dir, {seen_file, seen_signature_file, failed_file});
    return std::string(launcher_update_failed_start) + attempt->version + std::string(launcher_update_failed_end);
}

} // namespace slv
