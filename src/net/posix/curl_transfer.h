// The libcurl machinery behind LauncherHttpClient: one multi handle per client, which keeps the
// client's idle connections, and one transfer per request. libcurl pushes body bytes through a
// callback while the reply's reader pulls; a transfer keeps a small buffer between the two and
// pauses libcurl when it is full, so a body is never held whole and each read can be bounded by
// the request time limit on its own. Private to the net library.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "core/result.h"
#include "net/http_client.h"

namespace slv {

// Owns a CURLM. Shared by a client and the replies it gave out, so a reply may outlive its client.
class CurlMulti {
public:
    CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;
    ~CurlMulti();

    [[nodiscard]] CURLM* handle() const { return m_handle; }

private:
    CURLM* m_handle;
};

// How a client verifies servers: curl's built-in trust store, plus the deployment's extra CA.
struct TrustSettings {
    std::string ca_file;        // empty: curl's default bundle
    std::string ca_path;        // empty: curl's default folder
    std::string ca_bundle_blob; // set when the extra CA is combined with the default bundle in memory
};

class HttpClientState {
public:
    HttpClientState(std::shared_ptr<CurlMulti> multi, const HttpClientOptions& options, TrustSettings trust)
        : m_multi(std::move(multi)), m_options(options), m_trust(std::move(trust))
    {
    }

    [[nodiscard]] const std::shared_ptr<CurlMulti>& multi() const { return m_multi; }
    [[nodiscard]] std::chrono::seconds request_limit() const { return m_options.time_limit; }
    [[nodiscard]] const HttpClientOptions& options() const { return m_options; }
    [[nodiscard]] const TrustSettings& trust() const { return m_trust; }

private:
    std::shared_ptr<CurlMulti> m_multi;
    HttpClientOptions m_options;
    TrustSettings m_trust;
};

struct HttpRequest {
    std::string_view method; // "GET" or "POST"
    std::string_view url;
    const HttpHeaders* headers = nullptr;
    std::string_view body;
};

class HttpTransfer {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the request and waits until the final reply's status and headers have arrived.
    [[nodiscard]] static Result<std::unique_ptr<HttpTransfer>> start(const HttpClientState& client,
                                                                     const HttpRequest& request);
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;
    ~HttpTransfer();

    [[nodiscard]] long status() const { return m_status; }
    [[nodiscard]] std::optional<std::uint64_t> content_length() const { return m_content_length; }
    [[nodiscard]] const std::string& content_type() const { return m_content_type; }
    [[nodiscard]] const HttpHeaders& headers() const { return m_headers; }
    [[nodiscard]] std::chrono::seconds request_limit() const { return m_request_limit; }

    // The next bytes of the body (0 at its end), waiting no later than `deadline`.
    [[nodiscard]] Result<std::size_t> read(std::span<char> buffer, Clock::time_point deadline);

private:
    HttpTransfer(std::shared_ptr<CurlMulti> multi, const HttpClientOptions& options);

    // `deadline`, or the overall deadline when that comes first.
    [[nodiscard]] Clock::time_point bounded(Clock::time_point deadline) const;

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static int on_request_ready(void* self, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                                int conn_local_port);

    // Drives the client's transfers until `ready()` holds or the deadline passes.
    template <class Ready>
    [[nodiscard]] Result<void> drive(Ready ready, Clock::time_point deadline, std::string_view waiting_for);
    void collect_finished();
    void finish(CURLcode code);
    void detach();
    [[nodiscard]] std::string failure_text(CURLcode code) const;
    [[nodiscard]] std::size_t buffered() const { return m_buffer.size() - m_buffer_start; }

    std::shared_ptr<CurlMulti> m_multi;
    std::chrono::seconds m_request_limit;
    bool m_follow_redirects;
    std::optional<Clock::time_point> m_overall_deadline;
    CURL* m_easy = nullptr;
    curl_slist* m_header_list = nullptr;
    bool m_attached = false;
    char m_error_buffer[CURL_ERROR_SIZE] = {};

    // The header block being received; a redirect or an informational reply starts another.
    long m_block_status = 0;
    bool m_block_has_location = false;
    std::optional<std::uint64_t> m_block_content_length;
    std::string m_block_content_type;
    HttpHeaders m_block_headers;

    bool m_headers_done = false;
    long m_status = 0;
    std::optional<std::uint64_t> m_content_length;
    std::string m_content_type;
    HttpHeaders m_headers; // the final reply's, as received
    std::optional<Clock::time_point> m_request_sent;

    std::string m_buffer;
    std::size_t m_buffer_start = 0;
    bool m_paused = false;
    bool m_done = false;
    std::optional<std::string> m_failure;
};

} // namespace slv
