// The parts of the HTTP client that do not depend on the transport (libcurl or WinHTTP).
#include <chrono>

#include "net/http_client.h"

namespace slv {

namespace {

constexpr std::string_view clock_before_epoch_message = "The system clock reads earlier than 1970.";
constexpr std::string_view unusable_header_message = "A line break or NUL in request header ";

} // namespace

bool usable_header_field(std::string_view text)
{
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
    // end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<void> check_request_headers(const HttpHeaders& headers)
{
    // Stops at the first header refused; an empty list passes.
    for (const auto& [name, value] : headers) {
        if (!usable_header_field(name) || !usable_header_field(value)) {
            return fail(std::string(unusable_header_message) + name);
        }
    }
    return {};
}

// The other options keep their defaults: a limit per wait, the launcher's user agent, redirects
// followed.
Result<LauncherHttpClient> make_http_client(const DeploymentSettings& settings, int request_timeout_seconds)
{
    HttpClientOptions options;
    options.time_limit = std::chrono::seconds(request_timeout_seconds);
    return make_http_client(settings, options);
}

std::string update_file_url(
    const DeploymentSettings& settings, std::string_view file, std::optional<std::uint64_t> stamp)
{
    // The file name is appended as it stands, without percent-encoding. For "a.zip" and stamp 5
    // the URL ends in "/PC-Update1.5/a.zip?ts=5".
    std::string url = "https://" + settings.update_host + std::string(update_base_path) + std::string(file);
    if (stamp) {
        url += "?ts=" + std::to_string(*stamp);
    }
    return url;
}

Result<std::uint64_t> cache_bust_stamp()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The cast rounds toward zero, so a clock less than one second before the epoch gives 0 and
    // passes.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    if (seconds < 0) {
        return fail(std::string(clock_before_epoch_message));
    }
    return static_cast<std::uint64_t>(seconds);
}

} // namespace slv
