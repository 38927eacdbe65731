#include "install/package_update.h"

#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "core/text.h"
#include "install/file_io.h"
#include "install/game_package.h"
#include "net/http_client.h"
#include "platform/files.h"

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

// Fills `piece` from the body as far as it goes: a short piece only at the end of the body.
Result<std::size_t> read_piece(HttpReply& reply, std::span<char> piece)
{
    std::size_t filled = 0;
    while (filled < piece.size()) {
        auto n = reply.read(piece.subspan(filled));
        if (!n) {
            return fail(n.error());
        }
        if (*n == 0) {
            break;
        }
        filled += *n;
    }
    return filled;
}

// Streams the body to `file`, one progress event per piece. Any failure of the transfer itself,
// including a body shorter than announced, is the one connection message.
Result<void> receive_package(
    HttpReply& reply, std::uint64_t declared, const fs::path& file, EventSink& window)
{
    OutputFile out;
    if (auto ok = out.open(file); !ok) {
        return ok;
    }
    std::array<char, package_piece_size> piece{};
    std::uint64_t received = 0;
    for (;;) {
        auto n = read_piece(reply, piece);
        if (!n) {
            return unable_to_connect();
        }
        if (*n == 0) {
            break;
        }
        if (auto ok = out.write(std::span(piece).first(*n)); !ok) {
            return ok;
        }
        received += *n;
        window.emit(gta_progress_event, Json(progress_percent(received, declared)));
    }
    if (auto ok = out.close(); !ok) {
        return ok;
    }
    if (received < declared) {
        return unable_to_connect();
    }
    return {};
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
    const DeploymentSettings& settings, const LauncherFolders& folders, EventSink& window)
{
    prepare_launcher_folders(folders);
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

    if (platform::path_exists(game_dir) && published == trim_unicode(installed_version(folders))) {
        return std::string(already_up_to_date_message);
    }

    auto package = client->get(update_file_url(settings, package_file_name, *stamp));
    if (!package) {
        return unable_to_connect();
    }
    const std::optional<std::uint64_t> declared = package->content_length();
    if (!declared) {
        return unable_to_connect();
    }
    if (auto ok = receive_package(*package, *declared, download_file, window); !ok) {
        return fail(ok.error());
    }

    // Only now, with the whole package on disk, does the old installation go.
    if (platform::path_exists(game_dir)) {
        if (auto ok = platform::remove_tree(game_dir); !ok) {
            return fail(ok.error());
        }
    }
    if (auto ok = extract_game_package(download_file, game_dir); !ok) {
        return fail(ok.error());
    }
    (void)platform::delete_file(download_file);
    if (auto ok = platform::write_file_atomic(version_file, published); !ok) {
        return fail(ok.error());
    }
    return std::string(package_installed_message);
}

} // namespace slv
