/*
 * Runs one HTTPS request on libcurl's multi interface and hands out its body piece by piece. start
 * sets up an easy handle, attaches it to the client's multi handle and returns once the final
 * reply's headers are in; read then takes bytes from a buffer. Both wait in drive, which runs
 * libcurl on the calling thread while the static callbacks fill the headers and the buffer.
 * Transfers of one client share the multi handle, so driving one can also advance or finish
 * another, and they must stay on one thread.
 */
#include "net/posix/curl_transfer.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace slv {

namespace {

// Handed to libcurl for the connection phase, and added to the request limit for the first wait in
// start.
constexpr auto connect_limit = std::chrono::seconds(5);
constexpr long max_redirects = 10;
// Idle connections older than this are not reused.
constexpr long idle_connection_seconds = 90;
// libcurl's receive buffer, and how much a transfer holds before it pauses libcurl.
constexpr long receive_buffer_bytes = 64 * 1024;
// Tested before a piece is appended, so the buffer can pass this mark by one delivery.
constexpr std::size_t pause_threshold_bytes = 256 * 1024;
// The longest single wait for socket activity, so deadlines are checked regularly.
constexpr auto longest_poll = std::chrono::milliseconds(1000);

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// Accepts digits alone: a sign, an inner blank or an empty value gives none, as does a number that
// does not fit.
std::optional<std::uint64_t> parse_length(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so nothing wraps. With 1844674407370955161 read so far, a
        // final 5 gives exactly UINT64_MAX and is accepted; a final 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// "HTTP/1.1 200 OK" and "HTTP/2 200" give 200.
long parse_status_line(std::string_view line)
{
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return 0;
    }
    long code = 0;
    // Reads at most three digits after the first space. A line it cannot read gives 0, which
    // on_header does not take for a final reply.
    for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return 0;
        }
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

std::string seconds_text(std::chrono::seconds limit)
{
    const auto count = limit.count();
    return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

} // namespace

CurlMulti::CurlMulti() : m_handle(curl_multi_init())
{
}

// Runs after the last transfer has let go of its share, so no easy handle is still attached.
CurlMulti::~CurlMulti()
{
    if (m_handle != nullptr) {
        curl_multi_cleanup(m_handle);
    }
}

HttpTransfer::HttpTransfer(std::shared_ptr<CurlMulti> multi, const HttpClientOptions& options)
    : m_multi(std::move(multi)), m_request_limit(options.time_limit),
      m_follow_redirects(options.redirects == Redirects::follow)
{
    // An overall limit starts counting here, before the name lookup and the connection.
    if (options.time_limit_kind == TimeLimit::overall) {
        m_overall_deadline = Clock::now() + options.time_limit;
    }
}

HttpTransfer::Clock::time_point HttpTransfer::bounded(Clock::time_point deadline) const
{
    // The earlier deadline wins. With an overall limit of 15 s, a read begun at 10 s would have
    // until 25 s by itself but is cut to 15 s.
    return m_overall_deadline ? std::min(deadline, *m_overall_deadline) : deadline;
}

// The order matters: the easy handle leaves the multi handle before it is cleaned up, and the
// header list goes last because the easy handle refers to it without a copy.
HttpTransfer::~HttpTransfer()
{
    // Removing an unfinished transfer closes its connection instead of returning it for reuse.
    detach();
    if (m_easy != nullptr) {
        curl_easy_cleanup(m_easy);
    }
    curl_slist_free_all(m_header_list);
}

Result<std::unique_ptr<HttpTransfer>> HttpTransfer::start(const HttpClientState& client, const HttpRequest& request)
{
    // Owned from the start, so an early return frees the handle and the header list. libcurl is
    // given this object's address for its callbacks; moving the unique_ptr leaves that address
    // unchanged.
    std::unique_ptr<HttpTransfer> transfer(new HttpTransfer(client.multi(), client.options()));
    HttpTransfer& t = *transfer;
    t.m_easy = curl_easy_init();
    if (t.m_easy == nullptr || client.multi()->handle() == nullptr) {
        return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    CURL* easy = t.m_easy;
    const std::string url(request.url);
    const std::string user_agent(launcher_user_agent);

    bool ok = true;
    // Remembers whether any option was refused, so a single test before attaching covers them all.
    // libcurl copies string options such as the URL, so the local strings may end with this
    // function.
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get()));
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.m_error_buffer));
    // The launcher has threads; libcurl must not use signals for its time limits.
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    if (client.options().user_agent == UserAgent::launcher) {
        // Without this option libcurl sends no User-Agent header at all.
        set(curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str()));
    }
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    // Left out for a client that refuses redirects, whose 3xx reply then arrives as the final one.
    if (t.m_follow_redirects) {
        set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
        set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, max_redirects));
    }
    // Covers the name lookup, TCP and the TLS handshake. The request limit is kept by this
    // class itself, per wait, because libcurl's own time limit would bound the whole transfer.
    set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count() * 1000)));
    set(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, idle_connection_seconds));
    set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_bytes));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    // A proxy's answer to CONNECT is not the server's reply.
    set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    // No proxy option is set: libcurl then takes the proxy from the standard environment
    // variables (https_proxy, no_proxy and the others).
    const TrustSettings& trust = client.trust();
    // The blob already contains the system's bundle, so it takes the place of a CA file. It is
    // copied because the local curl_blob is only a description of the bytes.
    if (!trust.ca_bundle_blob.empty()) {
        curl_blob blob{const_cast<char*>(trust.ca_bundle_blob.data()), trust.ca_bundle_blob.size(),
                       CURL_BLOB_COPY};
        set(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob));
    } else if (!trust.ca_file.empty()) {
        set(curl_easy_setopt(easy, CURLOPT_CAINFO, trust.ca_file.c_str()));
    }
    if (!trust.ca_path.empty()) {
        set(curl_easy_setopt(easy, CURLOPT_CAPATH, trust.ca_path.c_str()));
    }
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()));
    set(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HttpTransfer::on_request_ready));
    set(curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get()));

    // Done before any header line is built, so a refused value never reaches libcurl.
    if (request.headers != nullptr) {
        if (auto usable = check_request_headers(*request.headers); !usable) {
            return fail(usable.error());
        }
    }
    // The body's size is set before COPYPOSTFIELDS, which copies that many bytes at once. Without
    // it libcurl would look for a terminating NUL, which a string_view need not have.
    if (request.method == "POST") {
        bool has_content_type = false;
        if (request.headers != nullptr) {
            for (const auto& [name, value] : *request.headers) {
                // A Content-Type from the caller, in any letter case, replaces the JSON default.
                has_content_type = has_content_type || equals_ignoring_ascii_case(name, "Content-Type");
                t.m_header_list = curl_slist_append(t.m_header_list, (name + ": " + value).c_str());
            }
        }
        if (!has_content_type) {
            t.m_header_list = curl_slist_append(t.m_header_list, "Content-Type: application/json");
        }
        // The body goes out with the request, without waiting for a "100 Continue".
        t.m_header_list = curl_slist_append(t.m_header_list, "Expect:");
        set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.m_header_list));
        set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
        set(curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.data()));
    } else if (request.headers != nullptr && !request.headers->empty()) {
        for (const auto& [name, value] : *request.headers) {
            t.m_header_list = curl_slist_append(t.m_header_list, (name + ": " + value).c_str());
        }
        set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.m_header_list));
    }
    if (!ok) {
        return fail(curl_easy_strerror(CURLE_FAILED_INIT));
    }

    const CURLMcode added = curl_multi_add_handle(client.multi()->handle(), easy);
    if (added != CURLM_OK) {
        return fail(curl_multi_strerror(added));
    }
    // From now on detach has something to remove, and libcurl may call back into this object.
    t.m_attached = true;

    // First until the request has gone out (libcurl ends a connection attempt after the connect
    // limit), then until the final reply's headers are in, within the request limit.
    const auto started = Clock::now();
    // With a request limit of 12 s this wait ends after 17 s at the latest. The test also accepts
    // finished headers or a finished transfer, so an early failure does not sit out the limit.
    auto sent = t.drive([&t] { return t.m_request_sent.has_value() || t.m_headers_done || t.m_done; },
                        t.bounded(started + connect_limit + t.m_request_limit), "a connection");
    // Neither headers nor an end means the first wait stopped because the request went out, so
    // m_request_sent holds a time. Counting from it keeps a slow connection from eating into the
    // time for the reply.
    if (sent && !t.m_headers_done && !t.m_done) {
        sent = t.drive([&t] { return t.m_headers_done || t.m_done; },
                       t.bounded(*t.m_request_sent + t.m_request_limit), "a reply");
    }
    if (!sent) {
        return fail(sent.error());
    }
    // The transfer ended without a final reply. If the headers did arrive but the body has failed
    // since, start still succeeds and read reports the failure.
    if (!t.m_headers_done) {
        return fail(t.m_failure.value_or(curl_easy_strerror(CURLE_GOT_NOTHING)));
    }
    return transfer;
}

// A result of 0 means the end of the body only when the buffer has room; an empty buffer gives 0
// without waiting.
Result<std::size_t> HttpTransfer::read(std::span<char> buffer, Clock::time_point deadline)
{
    if (buffer.empty()) {
        return std::size_t{0};
    }
    // Waits only when nothing is stored, so bytes already received are returned at once even if
    // they do not fill the buffer.
    if (buffered() == 0 && !m_done) {
        auto waited = drive([this] { return buffered() > 0 || m_done; }, bounded(deadline), "body data");
        if (!waited) {
            return fail(waited.error());
        }
    }
    // Tested after the wait, so bytes received before a failure are handed out before the failure
    // itself.
    if (buffered() == 0) {
        if (m_failure) {
            return fail(*m_failure);
        }
        return std::size_t{0};
    }
    const std::size_t count = std::min(buffer.size(), buffered());
    std::memcpy(buffer.data(), m_buffer.data() + m_buffer_start, count);
    // Bytes that were read are skipped, not erased, which saves moving the rest at each read. The
    // string is emptied once all of it has been read.
    m_buffer_start += count;
    if (m_buffer_start == m_buffer.size()) {
        m_buffer.clear();
        m_buffer_start = 0;
    }
    // Resumes below half the threshold, 128 KiB, so that small reads do not make libcurl stop and
    // start in turn. The flag is cleared before the call, since on_body may run within it and set
    // the flag again.
    if (m_paused && m_attached && buffered() < pause_threshold_bytes / 2) {
        // libcurl may hand over the data it held back from inside this call.
        m_paused = false;
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
    }
    return count;
}

// Repeats three steps until ready() holds: let libcurl work, test, then sleep until there is
// socket activity. ready() is tested before the deadline, so data that has just arrived counts
// even when time is up. Each failure path marks the transfer done and detaches it.
template <class Ready>
Result<void> HttpTransfer::drive(Ready ready, Clock::time_point deadline, std::string_view waiting_for)
{
    CURLM* multi = m_multi->handle();
    for (;;) {
        int running = 0;
        CURLMcode code = curl_multi_perform(multi, &running);
        collect_finished();
        // An error of the multi handle ends this transfer unless it has already finished. The
        // error is not returned here: ready() sees m_done, and the caller finds m_failure.
        if (code != CURLM_OK && !m_done) {
            m_failure = curl_multi_strerror(code);
            m_done = true;
            detach();
        }
        if (ready()) {
            return {};
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            // Give up on this transfer: the connection is closed, and later reads fail alike.
            m_failure = std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": no " + std::string(waiting_for)
                        + " within " + seconds_text(m_request_limit);
            m_done = true;
            detach();
            return fail(*m_failure);
        }
        // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin without
        // sleeping; the added millisecond prevents that. With 3 s left the wait is cut to 1 s.
        const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                       std::chrono::milliseconds(1),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(longest_poll));
        code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        if (code != CURLM_OK) {
            m_failure = curl_multi_strerror(code);
            m_done = true;
            detach();
            return fail(*m_failure);
        }
    }
}

void HttpTransfer::collect_finished()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi->handle(), &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        char* owner = nullptr;
        // start stored the transfer's address under this key, which leads from the bare handle
        // back to its object.
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        if (owner != nullptr) {
            // The transfers of one client share the multi handle: a message may be another's.
            reinterpret_cast<HttpTransfer*>(owner)->finish(message->data.result);
        }
    }
}

// Records the result for whichever drive or read looks next. Bytes still in the buffer stay
// readable.
void HttpTransfer::finish(CURLcode code)
{
    m_done = true;
    if (code != CURLE_OK) {
        m_failure = failure_text(code);
    } else if (!m_headers_done) {
        long status = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        m_status = status;
        m_content_length = m_block_content_length;
        m_content_type = m_block_content_type;
        m_headers = m_block_headers;
        m_headers_done = status != 0;
    }
    // A finished transfer has already handed its connection back for reuse.
    detach();
}

// May be called repeatedly: the flag makes later calls do nothing. Once removed, the handle is no
// longer driven, so the callbacks stop.
void HttpTransfer::detach()
{
    if (m_attached) {
        curl_multi_remove_handle(m_multi->handle(), m_easy);
        m_attached = false;
    }
}

std::string HttpTransfer::failure_text(CURLcode code) const
{
    // libcurl's buffer holds the detailed message when there is one; the general text for the code
    // stands in otherwise.
    if (m_error_buffer[0] != '\0') {
        return std::string(m_error_buffer);
    }
    return curl_easy_strerror(code);
}

// libcurl calls this once for each complete header line, and any result other than the byte count
// would abort the transfer. Fields collect in the m_block_ members and move to the reply when a
// final block ends. For 302 with a Location, then 200, a client that follows redirects reports the
// 200 and its headers alone.
std::size_t HttpTransfer::on_header(char* data, std::size_t size, std::size_t count, void* self)
{
    auto& t = *static_cast<HttpTransfer*>(self);
    const std::size_t bytes = size * count;
    if (t.m_headers_done) {
        return bytes; // trailers after the body
    }
    std::string_view line(data, bytes);
    // Without its line end, the blank line that closes a block is empty, which is what the test
    // below relies on.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    // A status line opens a new block, so what an earlier one left behind is dropped.
    if (starts_with_ignoring_case(line, "HTTP/")) {
        t.m_block_status = parse_status_line(line);
        t.m_block_has_location = false;
        t.m_block_content_length.reset();
        t.m_block_content_type.clear();
        t.m_block_headers.clear();
    } else if (line.empty()) {
        // The end of a header block. Informational replies and redirects that libcurl follows
        // are not the final reply.
        const long status = t.m_block_status;
        // A 302 without a Location cannot be followed, so it is final even when redirects are
        // followed.
        const bool followed = t.m_follow_redirects && status >= 300 && status < 400 && t.m_block_has_location;
        if (status >= 200 && !followed) {
            t.m_headers_done = true;
            t.m_status = status;
            t.m_content_length = t.m_block_content_length;
            t.m_content_type = t.m_block_content_type;
            t.m_headers = std::move(t.m_block_headers);
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_unicode(line.substr(colon + 1));
        t.m_block_headers.emplace_back(std::string(name), std::string(value));
        if (equals_ignoring_ascii_case(name, "Location")) {
            // Once a Location with a value has been seen, a later empty one does not undo it.
            t.m_block_has_location = t.m_block_has_location || !value.empty();
        } else if (equals_ignoring_ascii_case(name, "Content-Length")) {
            t.m_block_content_length = parse_length(value);
        } else if (equals_ignoring_ascii_case(name, "Content-Type")) {
            t.m_block_content_type = std::string(value);
        }
    }
    return bytes;
}

std::size_t HttpTransfer::on_body(char* data, std::size_t size, std::size_t count, void* self)
{
    auto& t = *static_cast<HttpTransfer*>(self);
    if (t.buffered() >= pause_threshold_bytes) {
        // The reader is behind: libcurl keeps these bytes and stops receiving until resumed.
        t.m_paused = true;
        // No byte is taken here: libcurl delivers the same piece again after read resumes it.
        return CURL_WRITEFUNC_PAUSE;
    }
    const std::size_t bytes = size * count;
    // Drops the bytes already read once they make up at least half the string, so an erase never
    // moves more than it frees. With 60 of 100 KiB read, 40 are moved; with 40 read, nothing is.
    if (t.m_buffer_start > 0 && t.m_buffer_start >= t.m_buffer.size() / 2) {
        t.m_buffer.erase(0, t.m_buffer_start);
        t.m_buffer_start = 0;
    }
    t.m_buffer.append(data, bytes);
    return bytes;
}

int HttpTransfer::on_request_ready(void* self, char*, char*, int, int)
{
    auto& t = *static_cast<HttpTransfer*>(self);
    // libcurl calls this again for the request after a redirect. Keeping the first time means that
    // redirects share one reply limit instead of renewing it.
    if (!t.m_request_sent) {
        t.m_request_sent = Clock::now();
    }
    return CURL_PREREQFUNC_OK;
}

} // namespace slv
