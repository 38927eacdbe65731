// The HTTP client for the update server and the launcher service: one configuration for every
// use, except the request time limit, which each use chooses. Blocking; one client per use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/deployment_settings.h"
#include "core/result.h"

namespace slv {

inline constexpr std::string_view launcher_user_agent = "SolvaneRoleplayLauncher/1.0";
inline constexpr std::string_view update_base_path = "/PC-Update1.5/";

// The most HttpReply::text() accepts; larger bodies are a failure.
inline constexpr std::size_t max_text_body_bytes = 64 * 1024;

class HttpTransfer; // one request in flight, owned by its reply

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Whether `text` can stand as a request header's name or value: a CR, LF or NUL would end the
// header line early and let the rest pass as headers of its own.
[[nodiscard]] bool usable_header_field(std::string_view text);

// Refuses headers that usable_header_field does not accept, naming the header but never its
// value (it may be a credential). Both transports ask it before anything is sent.
[[nodiscard]] Result<void> check_request_headers(const HttpHeaders& headers);

// A received reply: any status is a reply, not a failure. The body is read either whole as text
// or piece by piece; a streamed body is never held whole in memory. Move-only; one thread.
class HttpReply {
public:
    explicit HttpReply(std::unique_ptr<HttpTransfer> transfer);
    HttpReply(HttpReply&&) noexcept;
    HttpReply& operator=(HttpReply&&) noexcept;
    ~HttpReply();

    [[nodiscard]] long status() const;
    // The length announced by Content-Length, or none.
    [[nodiscard]] std::optional<std::uint64_t> content_length() const;
    // The value of the final reply's header `name` (any letter case), or none; the first one
    // when it came more than once. Range requests read Content-Range, ETag and Last-Modified.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // Reads the whole body and decodes it (charset of the Content-Type, else UTF-8; a leading
    // byte-order mark dropped; malformed sequences become U+FFFD). A body above
    // max_text_body_bytes fails, at once when its declared length says so.
    [[nodiscard]] Result<std::string> text();
    // Fills `buffer` with the next bytes of the body: how many, 0 at the end, or a failure.
    [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);

private:
    std::unique_ptr<HttpTransfer> m_transfer;
};

class HttpClientState; // connection cache shared by the requests of one client

// Not shared between threads.
class LauncherHttpClient {
public:
    explicit LauncherHttpClient(std::unique_ptr<HttpClientState> state);
    LauncherHttpClient(LauncherHttpClient&&) noexcept;
    LauncherHttpClient& operator=(LauncherHttpClient&&) noexcept;
    ~LauncherHttpClient();

    [[nodiscard]] Result<HttpReply> get(std::string_view url);
    // A GET with request headers of the caller's (Range, If-Range).
    [[nodiscard]] Result<HttpReply> get(std::string_view url, const HttpHeaders& headers);
    [[nodiscard]] Result<HttpReply> post(std::string_view url, const HttpHeaders& headers, std::string_view json_body);

private:
    std::unique_ptr<HttpClientState> m_state;
};

// A client with the launcher's settings and the given request time limit (12, 15 or 30 s).
[[nodiscard]] Result<LauncherHttpClient> make_http_client(const DeploymentSettings& settings,
                                                          int request_timeout_seconds);

enum class TimeLimit {
    per_wait, // each wait (connection, reply, every body read) may take the whole limit
    overall   // the request, from its start to the end of the body, within the limit
};
enum class UserAgent { launcher, none };
enum class Redirects { follow, refuse };

// How a client talks to a party other than the update server and the launcher service: the
// alert channel, whose credential must never reach another host, uses an overall limit, sends no
// user agent and takes a redirect as the final reply.
struct HttpClientOptions {
    std::chrono::seconds time_limit{15};
    TimeLimit time_limit_kind = TimeLimit::per_wait;
    UserAgent user_agent = UserAgent::launcher;
    Redirects redirects = Redirects::follow;
};

// A client with the deployment's trust settings and the given options.
[[nodiscard]] Result<LauncherHttpClient> make_http_client(const DeploymentSettings& settings,
                                                          const HttpClientOptions& options);

// "https://" + update host + "/PC-Update1.5/" + file, and "?ts=" + stamp when one is given.
[[nodiscard]] std::string update_file_url(const DeploymentSettings& settings, std::string_view file,
                                          std::optional<std::uint64_t> stamp = std::nullopt);

// Whole seconds since the Unix epoch; a failure when the clock reads earlier.
[[nodiscard]] Result<std::uint64_t> cache_bust_stamp();

} // namespace slv
