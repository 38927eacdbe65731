#include "validate/modloader_pack.h"

#include <limits>
#include <utility>

#include "core/text.h"
#include "net/http_client.h"
#include "validate/folder_size.h"

namespace slv {

namespace {

constexpr std::string_view config_empty_message = "modloader config kosong.";
constexpr std::string_view config_invalid_message = "modloader config: nombor tidak sah.";
constexpr std::string_view unable_to_verify_message = "Unable to verify ModLoader.";
constexpr std::string_view pack_changed_message
    = "Folder 'SLV Mod' Jangan tambah buang fail dalam folder ini.";
constexpr int fetch_time_limit_seconds = 30;

// The first line that is neither blank nor a comment; none when there is no such line.
std::optional<std::string_view> number_line(std::string_view body)
{
    body = trim_unicode(body);
    for (std::string_view rest = strip_utf8_bom(body); rest.size() != body.size();
         rest = strip_utf8_bom(body)) {
        body = rest;
    }
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        const std::string_view line = trim_unicode(body.substr(0, end));
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (!line.empty() && line.front() != '#') {
            return line;
        }
    }
    return std::nullopt;
}

Result<std::uint64_t> fetch_from_update_server(const DeploymentSettings& settings)
{
    auto client = make_http_client(settings, fetch_time_limit_seconds);
    if (!client) {
        return fail(client.error());
    }
    // The status is not looked at: whatever body arrives is read as the file.
    auto reply = client->get(update_file_url(settings, "modloader.txt"));
    if (!reply) {
        return fail(std::string(unable_to_verify_message));
    }
    auto body = reply->text();
    if (!body) {
        return fail(std::string(unable_to_verify_message));
    }
    return parse_modloader_size(*body);
}

} // namespace

Result<std::uint64_t> parse_modloader_size(std::string_view body)
{
    const auto line = number_line(body);
    if (!line) {
        return fail(std::string(config_empty_message));
    }
    // Digit groups, units and words around the number are all dropped: "1,234 bytes" is 1234.
    bool any_digit = false;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (const char c : *line) {
        if (c < '0' || c > '9') {
            continue;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            return fail(std::string(config_invalid_message));
        }
        value = value * 10 + digit;
        any_digit = true;
    }
    if (!any_digit) {
        return fail(std::string(config_invalid_message));
    }
    return value;
}

ModLoaderSizeCache::ModLoaderSizeCache(const DeploymentSettings& settings)
    : m_fetch([&settings] { return fetch_from_update_server(settings); })
{
}

ModLoaderSizeCache::ModLoaderSizeCache(Fetch fetch)
    : m_fetch(std::move(fetch))
{
}

Result<std::uint64_t> ModLoaderSizeCache::expected_size()
{
    // Held across the first fetch on purpose, so that a validation arriving meanwhile waits for
    // its outcome instead of fetching a second time. A std::mutex cannot be left broken by a
    // holder that ended abnormally, so there is no "check unavailable" state to report.
    const std::lock_guard lock(m_mutex);
    if (!m_outcome) {
        m_outcome = m_fetch();
    }
    return *m_outcome;
}

Result<std::uint64_t> modloader_expected_size(ModLoaderSizeCache& cache)
{
    return cache.expected_size();
}

Result<void> verify_modloader_pack(const std::filesystem::path& pack_folder, ModLoaderSizeCache& cache)
{
    auto expected = modloader_expected_size(cache);
    if (!expected) {
        return fail(expected.error());
    }
    auto total = folder_total_size(pack_folder);
    if (!total) {
        return fail(total.error());
    }
    if (*total != *expected) {
        return fail(std::string(pack_changed_message));
    }
    return {};
}

} // namespace slv
