// LauncherHttpClient on WinHTTP, the HTTP stack a Windows program should use: the system's TLS,
// its certificate store and the user's proxy settings. Requests are synchronous; each wait
// (connection, reply, every body read) gets its own time limit through WinHTTP's timeouts.
#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

#include <filesystem>

#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include "core/text.h"
#include "net/body_text.h"
#include "net/text_body.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "platform/win32/win32_util.h"

namespace slv {

namespace {

// The failure texts this code words itself; the others come from Windows or from the helpers it
// calls. no_transfer_message answers for a moved-from client as well as for a moved-from reply.
// overall_limit_message is used when no time is left before a wait begins, while a wait that runs
// out inside WinHTTP is reported with WinHTTP's own text.
constexpr std::string_view invalid_time_limit_message = "The request time limit must be at least one second.";
constexpr std::string_view no_transfer_message = "The reply has no request behind it.";
constexpr std::string_view unreadable_extra_ca_message = "Cannot read the extra CA certificate: ";
constexpr std::string_view untrusted_server_message
    = "The server's certificate is trusted neither by the system nor by the extra CA.";
constexpr std::string_view overall_limit_message = "The request did not finish within its time limit.";
constexpr std::string_view cut_body_message = "The connection ended before the whole reply had arrived.";

using Clock = std::chrono::steady_clock;

using platform::win32::to_utf8;
using platform::win32::to_wide;

// WinHTTP's own error texts live in winhttp.dll, not in the system's message table.
std::string winhttp_error_text(DWORD code)
{
    // Codes outside WinHTTP's range, such as those of the certificate calls, fall through to the
    // system's table at the end.
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t* buffer = nullptr;
        // ALLOCATE_BUFFER makes Windows allocate the text and store its address in `buffer`, hence
        // the cast of a pointer to a pointer and the LocalFree below. No arguments are passed, so
        // IGNORE_INSERTS is needed to keep placeholders in a message from being looked up.
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
            GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::string text
            = length > 0 && buffer != nullptr ? to_utf8(std::wstring_view(buffer, length)) : std::string();
        LocalFree(buffer);
        // System messages usually end in a line break, which would split the launcher's own
        // message. When the lookup failed or nothing but blanks is left, the number stands in, as
        // in "WinHTTP error 12002".
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        if (!text.empty()) {
            return text;
        }
        return "WinHTTP error " + std::to_string(code);
    }
    return platform::os_error_text(static_cast<int>(code));
}

// Call this straight after the failing call: another Windows call in between may replace the
// thread's last error.
std::string last_error_text()
{
    return winhttp_error_text(GetLastError());
}

// A path built from a narrow string would be read in the process's code page on Windows, so a
// UTF-8 name outside ASCII could point to another file. Going through UTF-16 avoids that.
std::filesystem::path fs_path_of(const std::string& utf8)
{
    return std::filesystem::path(to_wide(utf8));
}

// Closes any WinHTTP handle: the session through a shared_ptr, connections and requests through
// UniqueInternet.
struct InternetHandle {
    void operator()(void* handle) const
    {
        if (handle != nullptr) {
            WinHttpCloseHandle(handle);
        }
    }
};
using UniqueInternet = std::unique_ptr<void, InternetHandle>;

struct CertificateStoreClose {
    void operator()(void* store) const
    {
        // The null check matters here: a shared_ptr built from a null pointer with a deleter still
        // calls that deleter, which happens when CertOpenStore fails.
        if (store != nullptr) {
            CertCloseStore(store, 0);
        }
    }
};

// The deployment's extra CA (a PEM file) in a store of its own, or null when it names none.
// WinHTTP itself trusts the system's store only; the store is what the request's own check
// adds to it.
Result<std::shared_ptr<void>> extra_ca_store(const DeploymentSettings& settings)
{
    // No file named is a success with a null store. HttpTransfer::start takes null to mean that
    // WinHTTP's own certificate check stands alone. A file that is named but can't be used fails
    // the creation of the client instead of being ignored.
    if (settings.extra_ca_file.empty()) {
        return std::shared_ptr<void>();
    }
    auto pem = platform::read_file(fs_path_of(settings.extra_ca_file));
    if (!pem) {
        return fail(std::string(unreadable_extra_ca_message) + pem.error());
    }
    DWORD size = 0;
    const auto pem_size = static_cast<DWORD>(pem->size());
    // The first pass has no output buffer and only asks for the decoded size; the second fills
    // `der` and sets `size` to the bytes written. BASE64HEADER requires the PEM's BEGIN and END
    // lines, so a bare base64 or binary file is refused.
    if (!CryptStringToBinaryA(
            pem->c_str(), pem_size, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        return fail(std::string(unreadable_extra_ca_message) + last_error_text());
    }
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(pem->c_str(), pem_size, CRYPT_STRING_BASE64HEADER,
            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
        return fail(std::string(unreadable_extra_ca_message) + last_error_text());
    }
    // An in-memory store is private to the process, so adding the CA changes nothing in the user's
    // or the machine's certificate stores.
    std::shared_ptr<void> store(
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), CertificateStoreClose{});
    if (!store
        || !CertAddEncodedCertificateToStore(static_cast<HCERTSTORE>(store.get()), X509_ASN_ENCODING,
            reinterpret_cast<const BYTE*>(der.data()), size, CERT_STORE_ADD_ALWAYS, nullptr)) {
        return fail(std::string(unreadable_extra_ca_message) + last_error_text());
    }
    return store;
}

} // namespace

// One WinHTTP session per client: it keeps the client's idle connections. Shared with the
// replies it gave out, so a reply may outlive its client.
class HttpClientState {
public:
    HttpClientState(
        std::shared_ptr<void> session, const HttpClientOptions& options, std::shared_ptr<void> extra_ca)
        : m_session(std::move(session))
        , m_options(options)
        , m_extra_ca(std::move(extra_ca))
    {
    }

    [[nodiscard]] const std::shared_ptr<void>& session() const { return m_session; }
    [[nodiscard]] const HttpClientOptions& options() const { return m_options; }
    // A certificate store holding the deployment's extra CA, or null.
    [[nodiscard]] const std::shared_ptr<void>& extra_ca() const { return m_extra_ca; }

private:
    // Held by shared_ptr because each transfer copies it: the session closes when the last of the
    // client and its transfers is gone.
    std::shared_ptr<void> m_session;
    HttpClientOptions m_options;
    std::shared_ptr<void> m_extra_ca;
};

// One request and its reply. start() returns a transfer only once the status and headers are in;
// after that, read() pulls the body in order, once. The getters and read() are also what
// detail::read_text_body needs from its `Transfer`. on_status holds a plain pointer to the object,
// so it must stay at one address; it lives on the heap and only the unique_ptr to it moves.
class HttpTransfer {
public:
    [[nodiscard]] static Result<std::unique_ptr<HttpTransfer>> start(const HttpClientState& client,
        std::string_view method, std::string_view url, const HttpHeaders* headers, std::string_view body);

    [[nodiscard]] long status() const { return m_status; }
    [[nodiscard]] std::optional<std::uint64_t> content_length() const { return m_content_length; }
    [[nodiscard]] const std::string& content_type() const { return m_content_type; }
    [[nodiscard]] std::chrono::seconds request_limit() const { return m_options.time_limit; }
    // A header of the final reply by name (any letter case); the first when it came twice.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

    [[nodiscard]] Result<std::size_t> read(std::span<char> buffer, Clock::time_point deadline);

private:
    explicit HttpTransfer(const HttpClientState& client)
        : m_session(client.session())
        , m_options(client.options())
        , m_extra_ca(client.extra_ca())
    {
    }

    // Static because WinHTTP calls it through a plain function pointer; `context` carries the
    // transfer. It is registered only when there is an extra CA.
    static void CALLBACK on_status(
        HINTERNET request, DWORD_PTR context, DWORD status, void* info, DWORD length);
    [[nodiscard]] bool server_chain_is_trusted() const;

    // Sets every WinHTTP wait to the time left before `deadline` (or the overall one, when it
    // comes first); fails when none is left.
    [[nodiscard]] Result<void> limit_waits(Clock::time_point deadline);
    [[nodiscard]] Result<void> read_headers();
    // The value of one header, or nothing when the reply lacks it or the query fails. `name`
    // counts only for WINHTTP_QUERY_CUSTOM; the numbered queries pass
    // WINHTTP_HEADER_NAME_BY_INDEX.
    [[nodiscard]] std::optional<std::wstring> header_text(DWORD query, const wchar_t* name) const;

    // Members are destroyed in reverse order, so the request closes before its connection, and the
    // connection before this share of the session. Keep the three in this order.
    std::shared_ptr<void> m_session;
    HttpClientOptions m_options;
    std::shared_ptr<void> m_extra_ca;
    bool m_untrusted_server = false;
    // Set only for TimeLimit::overall. It is fixed when the request starts and then caps the
    // deadline of every later read, however often the caller asks.
    std::optional<Clock::time_point> m_overall_deadline;
    UniqueInternet m_connection;
    UniqueInternet m_request;
    long m_status = 0;
    std::optional<std::uint64_t> m_content_length;
    std::string m_content_type;
    // Body bytes handed out so far, compared with the declared length when the body ends.
    std::uint64_t m_received = 0;
    bool m_headers_read = false;
    bool m_done = false;
};

// With an extra CA, WinHTTP is told to accept an unknown root, and the chain is checked here
// instead, once the TLS handshake is done and before the request leaves: trusted by the system,
// or ending at the extra CA. Anything else closes the request unsent.
void CALLBACK HttpTransfer::on_status(HINTERNET request, DWORD_PTR context, DWORD status, void*, DWORD)
{
    auto* transfer = reinterpret_cast<HttpTransfer*>(context);
    // The registered flag also reports that the request has been sent, which is too late for the
    // check, so only the notice before sending counts.
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || transfer == nullptr) {
        return;
    }
    if (!transfer->server_chain_is_trusted()) {
        // The flag is what start() sees afterwards: closing the handle makes the pending WinHTTP
        // call fail, with an error that doesn't tell why. release() must follow the close, or the
        // unique_ptr would close the same handle a second time.
        transfer->m_untrusted_server = true;
        WinHttpCloseHandle(request);
        transfer->m_request.release();
    }
}

bool HttpTransfer::server_chain_is_trusted() const
{
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    // The caller owns the certificate context this query returns, so it is freed at the end. No
    // certificate to look at counts as not trusted.
    if (!WinHttpQueryOption(m_request.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size)
        || server == nullptr) {
        return false;
    }
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool trusted = false;
    // The extra store only offers certificates for building the chain; being in it grants no
    // trust. A chain that ends at the extra CA therefore still comes back with an untrusted root,
    // which the second branch below looks at.
    if (CertGetCertificateChain(nullptr, server, nullptr, static_cast<HCERTSTORE>(m_extra_ca.get()),
            &parameters, 0, nullptr, &chain)) {
        const DWORD errors = chain->TrustStatus.dwErrorStatus;
        if (errors == CERT_TRUST_NO_ERROR) {
            // The status is a set of bits, so both comparisons are for equality: an expired
            // certificate under the extra CA has a further bit set and is refused. The host name
            // isn't looked at here; that check stays with WinHTTP.
            trusted = true;
        } else if (errors == CERT_TRUST_IS_UNTRUSTED_ROOT && chain->cChain > 0
            && chain->rgpChain[0]->cElement > 0) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            // The chain runs from the server's certificate to the root, so with three elements the
            // root is at index 2. CERT_FIND_EXISTING wants that very certificate in the store, not
            // merely one with the same name.
            const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            PCCERT_CONTEXT found = CertFindCertificateInStore(static_cast<HCERTSTORE>(m_extra_ca.get()),
                X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
            trusted = found != nullptr;
            if (found != nullptr) {
                CertFreeCertificateContext(found);
            }
        }
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(server);
    return trusted;
}

Result<void> HttpTransfer::limit_waits(Clock::time_point deadline)
{
    if (m_overall_deadline && *m_overall_deadline < deadline) {
        deadline = *m_overall_deadline;
    }
    // The cast drops fractions, so 0.4 ms left becomes 0 and fails. It must not go on to WinHTTP,
    // which takes a zero timeout as no limit at all.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return fail(std::string(overall_limit_message));
    }
    // The timeouts are ints, so a limit beyond INT_MAX milliseconds, about 24.8 days, is cut to
    // that instead of wrapping to a negative number.
    const int ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    if (!WinHttpSetTimeouts(m_request.get(), ms, ms, ms, ms)) {
        return fail(last_error_text());
    }
    // The wait for the reply's headers has a limit of its own (90 s unless set), which the four
    // above leave alone: a server that takes the request and stays silent would outlast them.
    // It matters only until the headers are in, so the body's reads leave it be.
    if (!m_headers_read) {
        DWORD response_ms = static_cast<DWORD>(ms);
        if (!WinHttpSetOption(
                m_request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms)) {
            return fail(last_error_text());
        }
    }
    return {};
}

// Runs in a fixed order: check the headers, split the URL, open the connection and request, set
// the options, then send and wait for the reply. The options must be set before sending because
// they govern the handshake and redirects. Each early return destroys the transfer, which closes
// whatever was opened.
Result<std::unique_ptr<HttpTransfer>> HttpTransfer::start(const HttpClientState& client,
    std::string_view method, std::string_view url, const HttpHeaders* headers, std::string_view body)
{
    // WinHTTP sends the header block as it is given: a line break in a value would add headers of
    // its own choosing.
    if (headers != nullptr) {
        if (auto usable = check_request_headers(*headers); !usable) {
            return fail(usable.error());
        }
    }
    std::unique_ptr<HttpTransfer> transfer(new HttpTransfer(client));
    const auto started = Clock::now();
    if (client.options().time_limit_kind == TimeLimit::overall) {
        transfer->m_overall_deadline = started + client.options().time_limit;
    }

    const std::wstring wide_url = to_wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks WinHttpCrackUrl to point into `wide_url` instead of
    // copying. The parts aren't null-terminated, so they are copied by length below, and
    // `wide_url` must live until then.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
        return fail(last_error_text());
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) {
        path = L"/";
    }

    transfer->m_connection.reset(WinHttpConnect(transfer->m_session.get(), host.c_str(), parts.nPort, 0));
    if (!transfer->m_connection) {
        return fail(last_error_text());
    }
    const std::wstring verb = to_wide(method);
    transfer->m_request.reset(WinHttpOpenRequest(transfer->m_connection.get(), verb.c_str(), path.c_str(),
        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!transfer->m_request) {
        return fail(last_error_text());
    }
    if (transfer->m_extra_ca) {
        // Only the unknown-root check is waived; WinHTTP still checks the name and dates. The
        // callback must be registered along with this flag, since without it any root would be
        // accepted. The context is set here so that the callback can find the transfer.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        auto context = reinterpret_cast<DWORD_PTR>(transfer.get());
        if (!WinHttpSetOption(transfer->m_request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)
            || !WinHttpSetOption(
                transfer->m_request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)
            || WinHttpSetStatusCallback(
                   transfer->m_request.get(), &HttpTransfer::on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0)
                == WINHTTP_INVALID_STATUS_CALLBACK) {
            return fail(last_error_text());
        }
    }
    // With redirects refused, a 3xx reply becomes the final one and the caller sees its status and
    // Location header. Otherwise WinHTTP's default policy applies.
    if (client.options().redirects == Redirects::refuse) {
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        if (!WinHttpSetOption(
                transfer->m_request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
            return fail(last_error_text());
        }
    }
    std::wstring header_block;
    bool has_content_type = false;
    if (headers != nullptr) {
        for (const auto& [name, value] : *headers) {
            // Header names are matched without regard to case, so a caller's "content-type" also
            // keeps the JSON default from being added below.
            has_content_type = has_content_type || equals_ignoring_ascii_case(name, "Content-Type");
            header_block += to_wide(name) + L": " + to_wide(value) + L"\r\n";
        }
    }
    // A post's body is JSON unless the caller says otherwise, as with the other client.
    if (method == "POST" && !has_content_type) {
        header_block += L"Content-Type: application/json\r\n";
    }
    // WinHTTP takes the body size as a 32-bit DWORD; this bound, 2147483647 bytes, keeps the cast
    // below from cutting a larger size short.
    if (body.size() > static_cast<std::size_t>(ULONG_MAX / 2)) {
        return fail(platform::os_error_text(ERROR_INVALID_PARAMETER));
    }
    if (auto limited = transfer->limit_waits(started + client.options().time_limit); !limited) {
        return fail(limited.error());
    }
    const auto body_size = static_cast<DWORD>(body.size());
    // The whole body goes out with the request, so its total length equals its size here. The
    // calls are synchronous, so the caller's `body` need only last until start() returns. If
    // sending fails, the `||` skips the wait for a reply.
    if (!WinHttpSendRequest(transfer->m_request.get(),
            header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
            header_block.empty() ? 0 : static_cast<DWORD>(header_block.size()),
            body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), body_size, body_size,
            reinterpret_cast<DWORD_PTR>(transfer.get()))
        || !WinHttpReceiveResponse(transfer->m_request.get(), nullptr)) {
        // This must come before last_error_text(), which would only describe the handle closed by
        // on_status.
        if (transfer->m_untrusted_server) {
            return fail(std::string(untrusted_server_message));
        }
        return fail(last_error_text());
    }
    if (auto read = transfer->read_headers(); !read) {
        return fail(read.error());
    }
    return transfer;
}

// Stores the status, length and type for the getters. Only an unreadable status is a failure; a
// missing or malformed length or type just leaves its member empty.
Result<void> HttpTransfer::read_headers()
{
    m_headers_read = true;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(m_request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return fail(last_error_text());
    }
    m_status = static_cast<long>(status);

    auto text_header = [this](DWORD query) { return header_text(query, WINHTTP_HEADER_NAME_BY_INDEX); };
    if (const auto length = text_header(WINHTTP_QUERY_CONTENT_LENGTH)) {
        std::uint64_t value = 0;
        bool valid = !length->empty();
        for (const wchar_t c : *length) {
            // Checked before multiplying: up to 1844674407370955160, value * 10 + 9 still fits in
            // 64 bits. A larger value followed by another digit makes the length invalid, as does
            // any character that isn't a digit. The length then counts as undeclared, so neither
            // the early size check nor the check for a cut body applies.
            if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10) {
                valid = false;
                break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - L'0');
        }
        if (valid) {
            m_content_length = value;
        }
    }
    if (const auto type = text_header(WINHTTP_QUERY_CONTENT_TYPE)) {
        m_content_type = to_utf8(*type);
    }
    return {};
}

std::optional<std::wstring> HttpTransfer::header_text(DWORD query, const wchar_t* name) const
{
    DWORD bytes = 0;
    // This call is meant to fail: without a buffer, it reports the size needed. Any other error,
    // such as a header that isn't there, gives no value.
    WinHttpQueryHeaders(m_request.get(), query, name, WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) {
        return std::nullopt;
    }
    // The first size includes the terminating null, the second doesn't. For "42" the first call
    // reports 6 bytes, the buffer gets 4 characters, and the second call sets `bytes` to 4, which
    // leaves 2 characters.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(m_request.get(), query, name, value.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    value.resize(bytes / sizeof(wchar_t));
    return value;
}

std::optional<std::string> HttpTransfer::header(std::string_view name) const
{
    const std::wstring wide = to_wide(name);
    // Looked up in the open request on each call, not stored as the status and length are.
    auto value = header_text(WINHTTP_QUERY_CUSTOM, wide.c_str());
    if (!value) {
        return std::nullopt;
    }
    return to_utf8(*value);
}

Result<std::size_t> HttpTransfer::read(std::span<char> buffer, Clock::time_point deadline)
{
    // An empty buffer also gives 0, the value that marks the end of the body, so a caller must
    // pass room for at least one byte to tell the two apart.
    if (m_done || buffer.empty()) {
        return std::size_t{0};
    }
    if (auto limited = limit_waits(deadline); !limited) {
        return fail(limited.error());
    }
    // A read waits for what has arrived, not for the whole buffer: a synchronous read asked for
    // more than is there may wait for the rest, and a server that pauses would fail a body that
    // is still coming within the limit.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(m_request.get(), &available)) {
        return fail(last_error_text());
    }
    // The cap keeps the size within a DWORD. With a buffer of 16384 bytes, 5000 available are read
    // as 5000, while 40000 are read as 16384 and the rest waits for the next call.
    const std::size_t limit = std::min<std::size_t>(buffer.size(), 1u << 30);
    const DWORD wanted = available == 0 ? 0 : static_cast<DWORD>(std::min<std::size_t>(limit, available));
    DWORD got = 0;
    if (wanted != 0 && !WinHttpReadData(m_request.get(), buffer.data(), wanted, &got)) {
        return fail(last_error_text());
    }
    // Nothing available means the body has ended. If 1000 bytes were declared and 600 arrived, the
    // read fails, so a shortened file isn't taken for a whole one. Without a declared length, the
    // end is accepted as it is.
    if (got == 0) {
        m_done = true;
        // WinHTTP ends a body the server cut short without an error of its own.
        if (m_content_length && m_received < *m_content_length) {
            return fail(std::string(cut_body_message));
        }
        return std::size_t{0};
    }
    m_received += got;
    return std::size_t{got};
}

HttpReply::HttpReply(std::unique_ptr<HttpTransfer> transfer)
    : m_transfer(std::move(transfer))
{
}

// Defaulted here, where HttpTransfer is a complete type, because destroying the unique_ptr needs
// its destructor.
HttpReply::HttpReply(HttpReply&&) noexcept = default;
HttpReply& HttpReply::operator=(HttpReply&&) noexcept = default;
HttpReply::~HttpReply() = default;

long HttpReply::status() const
{
    // A moved-from reply has no transfer and reports status 0, which no HTTP reply carries.
    return m_transfer ? m_transfer->status() : 0;
}

std::optional<std::uint64_t> HttpReply::content_length() const
{
    return m_transfer ? m_transfer->content_length() : std::nullopt;
}

std::optional<std::string> HttpReply::header(std::string_view name) const
{
    return m_transfer ? m_transfer->header(name) : std::nullopt;
}

Result<std::string> HttpReply::text()
{
    if (!m_transfer) {
        return fail(std::string(no_transfer_message));
    }
    // One deadline covers the whole body here, unlike read() below. It takes what is left of the
    // body, so bytes already read aren't in the text.
    return detail::read_text_body(*m_transfer);
}

Result<std::size_t> HttpReply::read(std::span<char> buffer)
{
    if (!m_transfer) {
        return fail(std::string(no_transfer_message));
    }
    // Each call gets a fresh limit, so a long download may take any time as long as every read
    // gets data in time. With TimeLimit::overall, limit_waits still holds it to the one deadline
    // set at the start.
    return m_transfer->read(buffer, Clock::now() + m_transfer->request_limit());
}

LauncherHttpClient::LauncherHttpClient(std::unique_ptr<HttpClientState> state)
    : m_state(std::move(state))
{
}

LauncherHttpClient::LauncherHttpClient(LauncherHttpClient&&) noexcept = default;
LauncherHttpClient& LauncherHttpClient::operator=(LauncherHttpClient&&) noexcept = default;
LauncherHttpClient::~LauncherHttpClient() = default;

Result<HttpReply> LauncherHttpClient::get(std::string_view url)
{
    if (!m_state) {
        return fail(std::string(no_transfer_message));
    }
    auto transfer = HttpTransfer::start(*m_state, "GET", url, nullptr, {});
    if (!transfer) {
        return fail(transfer.error());
    }
    return HttpReply(std::move(*transfer));
}

Result<HttpReply> LauncherHttpClient::get(std::string_view url, const HttpHeaders& headers)
{
    if (!m_state) {
        return fail(std::string(no_transfer_message));
    }
    auto transfer = HttpTransfer::start(*m_state, "GET", url, &headers, {});
    if (!transfer) {
        return fail(transfer.error());
    }
    return HttpReply(std::move(*transfer));
}

Result<HttpReply> LauncherHttpClient::post(
    std::string_view url, const HttpHeaders& headers, std::string_view json_body)
{
    if (!m_state) {
        return fail(std::string(no_transfer_message));
    }
    auto transfer = HttpTransfer::start(*m_state, "POST", url, &headers, json_body);
    if (!transfer) {
        return fail(transfer.error());
    }
    return HttpReply(std::move(*transfer));
}

// Builds everything the requests share, the extra CA store and the session, so a bad certificate
// file or time limit shows up here and not at the first request.
Result<LauncherHttpClient> make_http_client(
    const DeploymentSettings& settings, const HttpClientOptions& options)
{
    if (options.time_limit < std::chrono::seconds(1)) {
        return fail(std::string(invalid_time_limit_message));
    }
    auto extra_ca = extra_ca_store(settings);
    if (!extra_ca) {
        return fail(extra_ca.error());
    }
    const std::wstring agent = to_wide(launcher_user_agent);
    // `agent_name` points into `agent`, which must outlive both attempts to open the session. With
    // null, WinHTTP is given no agent name.
    const wchar_t* agent_name = options.user_agent == UserAgent::launcher ? agent.c_str() : nullptr;
    // The user's proxy settings, automatic configuration included (Windows 8.1 and later);
    // older systems take the static ones.
    HINTERNET session = WinHttpOpen(
        agent_name, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // Any failure of the first attempt leads here, not only an older Windows. Both attempts pass 0
    // as flags, which makes the session synchronous; start() and read() rely on that, as they use
    // results as soon as a call returns.
    if (session == nullptr) {
        session = WinHttpOpen(
            agent_name, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session == nullptr) {
        return fail(last_error_text());
    }
    std::shared_ptr<void> shared(session, InternetHandle{});
    return LauncherHttpClient(
        std::make_unique<HttpClientState>(std::move(shared), options, std::move(*extra_ca)));
}

} // namespace slv
