/*
 * Implements the public client and reply classes on libcurl and decides which certificate
 * authorities they trust. make_http_client prepares libcurl, the trust settings and a multi
 * handle, and stores them in the client's state; get and post start a transfer from that state and
 * wrap it in an HttpReply. The reply forwards its calls to the transfer. Clients and replies that
 * have been moved from hold a null pointer, which the methods test before use.
 */
#include "net/http_client.h"

#include <chrono>

#include <curl/curl.h>

#include "core/text.h"
#include "net/body_text.h"
#include "net/text_body.h"
#include "net/posix/curl_transfer.h"
#include "platform/files.h"

namespace slv {

namespace {

constexpr std::string_view unreadable_extra_ca_message = "Cannot read the extra CA certificate: ";
constexpr std::string_view invalid_time_limit_message = "The request time limit must be at least one second.";

// libcurl's process-wide set-up, done once before the first client.
Result<void> initialise_curl()
{
    // A local static is initialised once even when threads race for it. The stored code answers
    // later calls as well, so a failed set-up is not tried again.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        return fail(curl_easy_strerror(code));
    }
    return {};
}

// libcurl's built-in trust store: the bundle file and the hashed folder it was built with.
struct DefaultTrust {
    std::string bundle;
    std::string folder;
};

// Asks a short-lived easy handle for the paths. They are copied into strings before the handle is
// cleaned up, because libcurl owns the originals. Both stay empty when no handle can be made.
DefaultTrust default_trust()
{
    DefaultTrust trust;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return trust;
    }
    char* value = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
        trust.bundle = value;
    }
    // Reset so that the bundle's path cannot be taken for the folder.
    value = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) {
        trust.folder = value;
    }
    curl_easy_cleanup(easy);
    return trust;
}

// The system's trust store, plus the deployment's extra CA when it names one.
Result<TrustSettings> trust_settings(const DeploymentSettings& settings)
{
    TrustSettings trust;
    // With no field filled in, the transfer sets no CA option and libcurl keeps its built-in trust
    // store.
    if (settings.extra_ca_file.empty()) {
        return trust;
    }
    // An extra CA that is named but unreadable fails the client here, before any connection. The
    // contents are used further down only when there is no folder.
    auto extra = platform::read_file(settings.extra_ca_file);
    if (!extra) {
        return fail(std::string(unreadable_extra_ca_message) + extra.error());
    }
    const DefaultTrust system = default_trust();
    if (!system.folder.empty()) {
        // The hashed folder holds the system's CAs, looked up by issuer as needed; the bundle
        // file then carries the extra CA alone.
        trust.ca_file = settings.extra_ca_file;
        trust.ca_path = system.folder;
        return trust;
    }
    // Without a folder, the system bundle and the extra CA go in as one bundle in memory.
    std::string bundle;
    // A system bundle that cannot be read is passed over, which leaves the extra CA alone in the
    // blob.
    if (!system.bundle.empty()) {
        if (auto contents = platform::read_file(system.bundle)) {
            bundle = std::move(*contents);
        }
    }
    // Keeps the extra CA's first line from joining the bundle's last one when that has no line
    // end.
    bundle += '\n';
    bundle += *extra;
    trust.ca_bundle_blob = std::move(bundle);
    return trust;
}

} // namespace

HttpReply::HttpReply(std::unique_ptr<HttpTransfer> transfer) : m_transfer(std::move(transfer))
{
}

// The moves and the destructor are defined here because the header only declares HttpTransfer, and
// unique_ptr needs the full type to delete it.
HttpReply::HttpReply(HttpReply&&) noexcept = default;
HttpReply& HttpReply::operator=(HttpReply&&) noexcept = default;
HttpReply::~HttpReply() = default;

long HttpReply::status() const
{
    // 0 is no HTTP status, so it marks a reply that has been moved from.
    return m_transfer ? m_transfer->status() : 0;
}

std::optional<std::uint64_t> HttpReply::content_length() const
{
    return m_transfer ? m_transfer->content_length() : std::nullopt;
}

std::optional<std::string> HttpReply::header(std::string_view name) const
{
    if (!m_transfer) {
        return std::nullopt;
    }
    for (const auto& [key, value] : m_transfer->headers()) {
        if (equals_ignoring_ascii_case(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

Result<std::string> HttpReply::text()
{
    if (!m_transfer) {
        return fail(curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
    }
    return detail::read_text_body(*m_transfer);
}

// Returns what is at hand, which may be less than the buffer holds. Under an overall limit the
// transfer cuts the deadline given here down to its own.
Result<std::size_t> HttpReply::read(std::span<char> buffer)
{
    if (!m_transfer) {
        return fail(curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
    }
    // Each read has the whole request limit: a long body at a steady rate is fine.
    return m_transfer->read(buffer, HttpTransfer::Clock::now() + m_transfer->request_limit());
}

LauncherHttpClient::LauncherHttpClient(std::unique_ptr<HttpClientState> state) : m_state(std::move(state))
{
}

LauncherHttpClient::LauncherHttpClient(LauncherHttpClient&&) noexcept = default;
LauncherHttpClient& LauncherHttpClient::operator=(LauncherHttpClient&&) noexcept = default;
LauncherHttpClient::~LauncherHttpClient() = default;

// Fails only when no final reply arrives; a 404 is returned as a reply.
Result<HttpReply> LauncherHttpClient::get(std::string_view url)
{
    if (!m_state) {
        return fail(curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
    }
    auto transfer = HttpTransfer::start(*m_state, HttpRequest{"GET", url, nullptr, {}});
    if (!transfer) {
        return fail(transfer.error());
    }
    return HttpReply(std::move(*transfer));
}

Result<HttpReply> LauncherHttpClient::get(std::string_view url, const HttpHeaders& headers)
{
    if (!m_state) {
        return fail(curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
    }
    auto transfer = HttpTransfer::start(*m_state, HttpRequest{"GET", url, &headers, {}});
    if (!transfer) {
        return fail(transfer.error());
    }
    return HttpReply(std::move(*transfer));
}

// The URL, headers and body need to live only for this call: libcurl gets its own copies while the
// transfer starts.
Result<HttpReply> LauncherHttpClient::post(std::string_view url, const HttpHeaders& headers,
                                           std::string_view json_body)
{
    if (!m_state) {
        return fail(curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT));
    }
    auto transfer = HttpTransfer::start(*m_state, HttpRequest{"POST", url, &headers, json_body});
    if (!transfer) {
        return fail(transfer.error());
    }
    return HttpReply(std::move(*transfer));
}

Result<LauncherHttpClient> make_http_client(const DeploymentSettings& settings, const HttpClientOptions& options)
{
    if (options.time_limit < std::chrono::seconds(1)) {
        return fail(std::string(invalid_time_limit_message));
    }
    // Has to come before trust_settings and the multi handle, as both use libcurl.
    if (auto ready = initialise_curl(); !ready) {
        return fail(ready.error());
    }
    auto trust = trust_settings(settings);
    if (!trust) {
        return fail(trust.error());
    }
    // Shared ownership lets a reply outlive its client: the transfer holds the multi handle too.
    auto multi = std::make_shared<CurlMulti>();
    if (multi->handle() == nullptr) {
        return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    return LauncherHttpClient(std::make_unique<HttpClientState>(std::move(multi), options, std::move(*trust)));
}

} // namespace slv
