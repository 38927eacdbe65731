#include "install/package_update.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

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

// Streams the body to `file`, one progress event per piece. Any failure of the transfer itself,
// including a body shorter than announced, is the one connection message.
Result<void> receive_package(
    HttpReply& reply, std::uint64_t declared, const fs::path& file, EventSink& window)
{
    OutputFile out;
    if (auto ok = out.open(file); !ok) {
        return ok;
    }
    BodyPieces body(reply);
    std::uint64_t received = 0;
    for (;;) {
        auto piece = body.next();
        if (!piece) {
            return unable_to_connect();
        }
        if (piece->empty()) {
            break;
        }
        if (auto ok = out.write(*piece); !ok) {
            return ok;
        }
        received += piece->size();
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
