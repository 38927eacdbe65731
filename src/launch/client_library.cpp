#include "launch/client_library.h"

#include <array>
#include <system_error>
#include <thread>

#include "install/file_io.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/open_file.h"
#include "platform/sha256.h"
#include "platform/system_error.h"

namespace slv {

namespace {

namespace fs = std::filesystem;

constexpr int library_time_limit_seconds = 30;
constexpr std::size_t copy_block_size = 8192;
constexpr std::string_view library_file_name = "samp.dll";

// Opened for reading only: the genuine library may be in use by a running client.
bool begins_with_mz(const fs::path& path)
{
    auto in = platform::OpenFile::open(path, platform::OpenFile::Mode::read);
    std::array<char, 2> mark{};
    if (!in) {
        return false;
    }
    auto got = in->read_at(0, mark);
    return got && *got == mark.size() && mark[0] == 'M' && mark[1] == 'Z';
}

std::optional<std::uint64_t> file_length(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
    return ec ? std::nullopt : std::optional<std::uint64_t>(size);
}

fs::path backup_path(const fs::path& path)
{
    return path.parent_path() / samp_dll_backup_name;
}

// Where the signed road fetches the library before it takes the library's name.
fs::path fetched_library_path(const fs::path& path)
{
    return fs::path(path).concat(".slv-new");
}

// `hash`, when given, takes every byte written. With `signed_size`, a reply announcing another
// length is refused before a byte is written, and nothing is written past that size.
Result<void> download_library(const DeploymentSettings& settings, const fs::path& path, platform::Sha256* hash,
    std::optional<std::uint64_t> signed_size = std::nullopt)
{
    auto client = make_http_client(settings, library_time_limit_seconds);
    if (!client) {
        return fail(client.error());
    }
    auto reply = client->get(update_file_url(settings, library_file_name));
    if (!reply) {
        return fail(reply.error());
    }
    if (reply->status() < 200 || reply->status() > 299) {
        return fail(std::string(samp_dll_failed_to_start_message));
    }
    if (const auto announced = reply->content_length(); signed_size && announced && *announced != *signed_size) {
        return fail(std::string(client_library_check_failed_message));
    }
    std::uint64_t written_so_far = 0;
    OutputFile file;
    if (auto opened = file.open(path); !opened) {
        return opened;
    }
    std::array<char, copy_block_size> block{};
    for (;;) {
        auto got = reply->read(block);
        if (!got) {
            return fail(got.error());
        }
        if (*got == 0) {
            break;
        }
        written_so_far += *got;
        if (signed_size && written_so_far > *signed_size) {
            return fail(std::string(client_library_check_failed_message));
        }
        if (auto written = file.write(std::span<const char>(block.data(), *got)); !written) {
            return written;
        }
        if (hash != nullptr) {
            hash->update(std::span<const char>(block.data(), *got));
        }
    }
    if (auto closed = file.close(); !closed) {
        return closed;
    }
    return platform::flush_file_to_disk(path);
}

} // namespace

bool samp_dll_ready(const fs::path& path)
{
    const auto length = file_length(path);
    return length && *length >= samp_dll_placeholder_size && begins_with_mz(path);
}

bool is_samp_dll_placeholder(const fs::path& path)
{
    const auto length = file_length(path);
    return length && *length == samp_dll_placeholder_size && !begins_with_mz(path);
}

namespace {

bool holds(const fs::path& path, const SignedFile& expected)
{
    const auto length = file_length(path);
    const auto digest = platform::sha256_of_file(path);
    return length && *length == expected.size && digest && *digest == expected.sha256;
}

// The signed road: the library is fetched beside its place and takes its name only once every
// byte is the release's, so an unchecked library never stands where the client loads it.
Result<void> fetch_signed_library(const DeploymentSettings& settings, const fs::path& path, const SignedFile& expected)
{
    const fs::path fetched = fetched_library_path(path);
    platform::Sha256 hash;
    auto downloaded = download_library(settings, fetched, &hash, expected.size);
    std::error_code ec;
    const bool intact = downloaded && fs::file_size(fetched, ec) == expected.size && !ec
        && hash.finish() == expected.sha256 && samp_dll_ready(fetched);
    if (!intact) {
        (void)platform::delete_file(fetched);
        return downloaded ? fail(std::string(client_library_check_failed_message)) : downloaded;
    }
    return platform::move_replace(fetched, path);
}

} // namespace

Result<void> ensure_samp_dll(const DeploymentSettings& settings, const fs::path& path,
    const std::optional<SignedFile>& expected)
{
    // What a launch killed during the signed fetch left behind: never loaded, but never removed
    // by the fetch either when the library on disk is the release's.
    (void)platform::delete_file(fetched_library_path(path));
    if (is_samp_dll_placeholder(path) && platform::path_exists(backup_path(path))) {
        // A failed move leaves the placeholder, which the readiness test below then refuses.
        (void)platform::move_replace(backup_path(path), path);
    }
    if (expected) {
        // Checked before every launch: the backup and the library itself can be replaced on disk
        // between launches, and hashing 2 MB costs a few milliseconds.
        if (samp_dll_ready(path) && holds(path, *expected)) {
            return {};
        }
        return fetch_signed_library(settings, path, *expected);
    }
    if (samp_dll_ready(path)) {
        return {};
    }
    if (auto downloaded = download_library(settings, path, nullptr); !downloaded) {
        return downloaded;
    }
    if (!samp_dll_ready(path)) {
        (void)platform::delete_file(path);
        return fail(std::string(samp_dll_invalid_message));
    }
    if (!samp_dll_ready(path)) {
        return fail(std::string(samp_dll_not_ready_message));
    }
    return {};
}

void run_library_swap(const fs::path& path, std::uint64_t generation,
    const std::atomic<std::uint64_t>& launch_generation, const ProcessSnapshotSource& snapshot,
    LibrarySwapTiming timing)
{
    const auto current = [&] { return launch_generation.load() == generation; };
    while (current()) {
        if (!game_is_running(snapshot())) {
            std::this_thread::sleep_for(timing.poll_interval);
            continue;
        }
        std::this_thread::sleep_for(timing.game_settle_time);
        // A newer launch owns the library now; the checks before and after the move keep this
        // watch from swapping it.
        if (!current() || !samp_dll_ready(path)) {
            return;
        }
        if (!platform::move_replace(path, backup_path(path))) {
            return;
        }
        if (!current()) {
            return;
        }
        std::error_code ec;
        (void)platform::OpenFile::open(path, platform::OpenFile::Mode::write_truncate);
        fs::resize_file(path, samp_dll_placeholder_size, ec);
        return;
    }
}

} // namespace slv
