// A stand-in WebView2 runtime for the tests, built as WebView2Loader.dll and copied beside a copy
// of the launcher program. Wine has no WebView2 runtime; this DLL answers the launcher's calls as
// the SDK's documentation says the real one does, plays a page from a script, and writes down
// every call the launcher makes. It is never shipped: the build puts it in a folder of its own.
//
// Environment:
//   SLV_WEBVIEW2_STAND_IN_SCRIPT  the script (a Windows path; Wine shows Linux paths on Z:)
//   SLV_WEBVIEW2_STAND_IN_RECORD  where the record goes, one line per call or event
//
// Script: one step a line; blank lines and lines starting with '#' are skipped. The settings
// take effect when the script is read, wherever they stand:
//   pages FOLDER                      the page's source files (ui/), to check what is served
//   game PROGRAM                      the program start-game runs (a game process stand-in)
//   environment-fails-at-once HR      CreateCoreWebView2EnvironmentWithOptions returns HR
//   environment-fails-later HR        the environment's completion brings HR and no environment
//   controller-waits                  controller creation completes only at complete-controller
//                                     (or with E_ABORT as soon as the parent window is gone)
//   scripts-complete-late             AddScriptToExecuteOnDocumentCreated completes only once a
//                                     navigation has started, or half a second later
//   loads-fail N                      the first N navigations of the top frame that go on end
//                                     failed (CONNECTION_ABORTED) without a document
//   wait-limit SECONDS                how long a waiting step waits (30 s unless set): a game
//                                     installed under Wine on a busy machine may take longer
// The steps run in order; a step that waits gives up after the wait limit with a FAIL line (a
// wait-* step then ends the script, the others let it go on):
//   wait-controller-asked             the launcher has asked for the controller
//   complete-controller               completes a controller creation held by controller-waits
//   wait-ready                        the current document is the page, loaded, its bridge live
//                                     and its "ready" message delivered
//   check-resources                   the page and every file it names were served as packed
//   check-window                      window covers its monitor, is in the taskbar, has the
//                                     foreground and the keyboard focus
//   send app|other JSON               the page's bridge posts JSON text, from the page's origin
//                                     or from another one
//   expect-message TEXT               a message the launcher posted reaches the page, containing
//                                     TEXT (each message is matched once)
//   expect-message-later TEXT         the same, and it was not posted inside a stand-in event
//   expect-no-message TEXT            no message so far contained TEXT
//   navigate top|frame|drop URI cancelled|allowed
//                                     a navigation the page starts in its top document, in a
//                                     frame, or a link the player dropped on the window
//   new-window URI handled|unhandled  window.open: whether the launcher marks it handled
//   permission KIND deny|allow|default
//                                     PermissionRequested (KIND: COREWEBVIEW2_PERMISSION_KIND
//                                     number) and the state expected once handled
//   process-failed render|browser     the render process or the browser process ends
//   syscommand minimize|restore|close WM_SYSCOMMAND to the launcher's window, as the system sends
//   expect-visible yes|no             waits until the web view's visibility is that
//   move-window X Y W H               moves the launcher's window as a display change would
//   display-change                    WM_DISPLAYCHANGE to the launcher's window
//   dpi-change DPI                    WM_DPICHANGED with the window's rectangle as the suggestion
//   expect-covers                     waits until the window covers its monitor and the web view
//                                     fills its client area
//   start-game / stop-game            starts or ends the game stand-in
//   wait-for-file PATH                waits until PATH exists (the test looks at the screen meanwhile)
//   mark TEXT                         writes "mark TEXT" to the record
//   end                               writes "script done"
//
// The record: one line per call ("call ..."), event ("event ..."), check ("FAIL: ..." when it
// does not hold) or fact ("fact ..."). A call made inside one of the stand-in's event handlers
// ends in "[inside EventName]". Calls to ShellExecuteW/ExW and MessageBoxW, and process snapshots
// taken on the window's thread, are seen through the program's import table and written down too.
// A failed check does not stop the script; a wait-* that runs out, or a page without its bridge,
// does ("script stopped at: STEP"); a script that ran to its end writes "script done".
#include <windows.h>

#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "webview2_stubs.h"

// COM objects end through Release, never through a pointer to an interface: the interfaces have
// no virtual destructor, as in src/shell/win32/webview2_callbacks.h.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using namespace stand_in;

constexpr std::wstring_view app_origin = L"https://launcher.example";
constexpr std::wstring_view app_page = L"https://launcher.example/index.html";
constexpr std::wstring_view other_page = L"https://elsewhere.example/page.html";
constexpr UINT run_task = WM_APP + 1;
constexpr UINT_PTR tick_timer = 1;
constexpr UINT_PTR late_scripts_timer = 2;

// ---- text -------------------------------------------------------------------------------------

std::string utf8(std::wstring_view text)
{
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(std::string_view text)
{
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string text_of(LPCWSTR text)
{
    return text == nullptr ? std::string("(null)") : utf8(text);
}

// A string handed to the caller, who frees it with CoTaskMemFree as the SDK says.
HRESULT give(std::wstring_view text, LPWSTR* out)
{
    if (out == nullptr) {
        return E_POINTER;
    }
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = L'\0';
    *out = copy;
    return S_OK;
}

std::string hex(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

std::string json_quote(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// '*' matches any run of characters, as in AddWebResourceRequestedFilter's patterns.
bool glob(std::wstring_view pattern, std::wstring_view text)
{
    if (pattern.empty()) {
        return text.empty();
    }
    if (pattern.front() == L'*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (glob(pattern.substr(1), text.substr(skip))) {
                return true;
            }
        }
        return false;
    }
    return !text.empty() && pattern.front() == text.front() && glob(pattern.substr(1), text.substr(1));
}

bool is_app_uri(std::wstring_view uri)
{
    return uri.size() > app_origin.size() && uri.starts_with(app_origin) && uri[app_origin.size()] == L'/';
}

std::string read_file(const std::wstring& path, bool& found)
{
    std::string content;
    found = false;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr) {
        return content;
    }
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        content.append(buffer, got);
    }
    std::fclose(file);
    found = true;
    return content;
}

std::string base64(const std::vector<unsigned char>& bytes)
{
    static constexpr std::string_view alphabet
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = bytes.size() - at;
        std::uint32_t group = static_cast<std::uint32_t>(bytes[at]) << 16;
        if (left > 1) {
            group |= static_cast<std::uint32_t>(bytes[at + 1]) << 8;
        }
        if (left > 2) {
            group |= bytes[at + 2];
        }
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

std::string sha256_base64(std::string_view text)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<unsigned char> digest(32);
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
        return "(no SHA-256)";
    }
    BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(text.data())), static_cast<ULONG>(text.size()), 0);
    BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return base64(digest);
}

// The body of the first <name ...> block of `html` without a src attribute.
std::string first_inline_block(const std::string& html, const std::string& name)
{
    const std::string low = lower(html);
    for (std::size_t at = low.find("<" + name); at != std::string::npos; at = low.find("<" + name, at + 1)) {
        const char next = at + name.size() + 1 < low.size() ? low[at + name.size() + 1] : '\0';
        if (next != '>' && next != ' ' && next != '\n' && next != '\t' && next != '/' && next != '\r') {
            continue;
        }
        const std::size_t tag_end = low.find('>', at);
        const std::size_t close
            = tag_end == std::string::npos ? std::string::npos : low.find("</" + name, tag_end);
        if (close == std::string::npos) {
            return {};
        }
        const std::string tag = low.substr(at, tag_end - at);
        if (tag.find(" src=") != std::string::npos || tag.find(" src ") != std::string::npos) {
            continue;
        }
        return html.substr(tag_end + 1, close - tag_end - 1);
    }
    return {};
}

// The page's own files that a document names in src= and href= attributes: relative addresses.
std::vector<std::string> local_references(const std::string& html)
{
    std::set<std::string> seen;
    std::vector<std::string> found;
    for (const std::string attribute : {" src=\"", " href=\""}) {
        for (std::size_t at = html.find(attribute); at != std::string::npos;
             at = html.find(attribute, at + 1)) {
            const std::size_t start = at + attribute.size();
            const std::size_t end = html.find('"', start);
            if (end == std::string::npos) {
                break;
            }
            const std::string value = html.substr(start, end - start);
            const std::string low = lower(value);
            if (value.empty() || value.front() == '#' || value.starts_with("//")
                || low.find(':') != std::string::npos) {
                continue;
            }
            if (seen.insert(value).second) {
                found.push_back(value);
            }
        }
    }
    return found;
}

// Whether `served` is `source` with every %%SLV_PAGE_...%% token filled with some text.
bool matches_page_source(const std::string& served, const std::string& source)
{
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (true) {
        const std::size_t token = source.find("%%SLV_PAGE_", at);
        if (token == std::string::npos) {
            pieces.push_back(source.substr(at));
            break;
        }
        pieces.push_back(source.substr(at, token - at));
        const std::size_t end = source.find("%%", token + 11);
        if (end == std::string::npos) {
            return false;
        }
        at = end + 2;
    }
    if (pieces.size() == 1) {
        return served == source;
    }
    if (!served.starts_with(pieces.front()) || !served.ends_with(pieces.back())) {
        return false;
    }
    std::size_t from = pieces.front().size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        const std::size_t found = served.find(pieces[i], from);
        if (found == std::string::npos) {
            return false;
        }
        from = found + pieces[i].size();
    }
    return from <= served.size() - pieces.back().size();
}

std::string expected_content_type(const std::string& path)
{
    static const std::map<std::string, std::string> types
        = {{".html", "text/html"}, {".css", "text/css"}, {".js", "text/javascript"},
            {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".webp", "image/webp"},
            {".woff2", "font/woff2"}, {".ico", "image/x-icon"}, {".json", "application/json"}};
    const std::size_t dot = path.rfind('.');
    const auto type = dot == std::string::npos ? types.end() : types.find(lower(path.substr(dot)));
    return type == types.end() ? std::string() : type->second;
}

COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_of(const std::string& path)
{
    const std::string type = expected_content_type(path);
    if (type.starts_with("text/css")) {
        return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET;
    }
    if (type.starts_with("text/javascript")) {
        return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT;
    }
    if (type.starts_with("font/")) {
        return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT;
    }
    if (type.starts_with("image/")) {
        return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE;
    }
    return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
}

// ---- the record ---------------------------------------------------------------------------------

SRWLOCK record_lock = SRWLOCK_INIT;
HANDLE record_file = INVALID_HANDLE_VALUE;
DWORD ui_thread = 0;
std::vector<const char*> inside; // the stand-in's events being raised now, on the window's thread

void record(const std::string& line)
{
    std::string text = line;
    if (GetCurrentThreadId() == ui_thread && !inside.empty()) {
        text += " [inside ";
        text += inside.back();
        text += "]";
    }
    text += "\n";
    AcquireSRWLockExclusive(&record_lock);
    if (record_file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(record_file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    ReleaseSRWLockExclusive(&record_lock);
}

void fail(const std::string& what)
{
    record("FAIL: " + what);
}

std::wstring environment_text(const wchar_t* name)
{
    wchar_t value[4096];
    const DWORD size = GetEnvironmentVariableW(name, value, 4096);
    return size > 0 && size < 4096 ? std::wstring(value, size) : std::wstring();
}

// ---- COM plumbing ------------------------------------------------------------------------------

template <typename T> class Ref {
public:
    Ref() = default;
    explicit Ref(T* object, bool add = true)
        : m_object(object)
    {
        if (m_object != nullptr && add) {
            m_object->AddRef();
        }
    }
    Ref(const Ref& other)
        : Ref(other.m_object)
    {
    }
    Ref& operator=(const Ref& other)
    {
        Ref copy(other);
        std::swap(m_object, copy.m_object);
        return *this;
    }
    ~Ref()
    {
        if (m_object != nullptr) {
            m_object->Release();
        }
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset()
    {
        Ref empty;
        std::swap(m_object, empty.m_object);
    }

private:
    T* m_object = nullptr;
};

// One reference count and QueryInterface answering IUnknown and the listed interfaces, all of
// which `Stub` derives from along one line (so one pointer serves them all).
template <typename Stub> class Object : public Stub {
public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = nullptr;
        bool known = IsEqualIID(riid, IID_IUnknown);
        for (const IID* id : m_ids) {
            known = known || IsEqualIID(riid, *id);
        }
        if (!known) {
            return E_NOINTERFACE;
        }
        *out = static_cast<Stub*>(this);
        this->AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_count)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG left = InterlockedDecrement(&m_count);
        if (left == 0) {
            delete this;
        }
        return static_cast<ULONG>(left);
    }

protected:
    explicit Object(std::initializer_list<const IID*> ids)
        : m_ids(ids)
    {
    }
    virtual ~Object() = default;

private:
    LONG m_count = 1;
    std::vector<const IID*> m_ids;
};

// Makes an object whose one reference the Ref holds.
template <typename T, typename... Args> Ref<T> make(Args&&... args)
{
    return Ref<T>(new T(std::forward<Args>(args)...), false);
}

template <typename Handler> class Handlers {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token, const char* name)
    {
        if (handler == nullptr || token == nullptr) {
            return E_INVALIDARG;
        }
        token->value = ++m_next;
        m_list.emplace_back(token->value, Ref<Handler>(handler));
        record(std::string("call add_") + name);
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token, const char* name)
    {
        std::erase_if(m_list, [&](const auto& entry) { return entry.first == token.value; });
        record(std::string("call remove_") + name);
        return S_OK;
    }
    bool empty() const { return m_list.empty(); }
    // Every handler, in the order they were added, as WebView2 runs them.
    template <typename... Args> void raise(const char* name, Args... args)
    {
        const auto list = m_list;
        inside.push_back(name);
        for (const auto& entry : list) {
            entry.second->Invoke(args...);
        }
        inside.pop_back();
    }
    void clear() { m_list.clear(); }

private:
    std::vector<std::pair<std::int64_t, Ref<Handler>>> m_list;
    std::int64_t m_next = 0;
};

// ---- the loop: work handed to later turns of the window thread's message loop -------------------

HWND loop_window = nullptr;
std::deque<std::function<void()>> tasks;
void tick();

void post(std::function<void()> task)
{
    tasks.push_back(std::move(task));
    PostMessageW(loop_window, run_task, 0, 0);
}

void complete_late_scripts();

LRESULT CALLBACK loop_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == run_task) {
        if (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
        tick();
        return 0;
    }
    if (message == WM_TIMER) {
        if (wparam == late_scripts_timer) {
            KillTimer(window, late_scripts_timer);
            complete_late_scripts();
        }
        tick();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// ---- the script's settings ---------------------------------------------------------------------

struct Settings {
    std::wstring pages;
    std::wstring game;
    bool fails_at_once = false;
    bool fails_later = false;
    HRESULT failure = S_OK;
    bool controller_waits = false;
    bool scripts_late = false;
    int loads_failing = 0;
    DWORD wait_limit_ms = 30000;
};
Settings settings;
std::vector<std::pair<std::vector<std::string>, std::string>> steps; // words, and the line itself

// ---- objects of the page's world ----------------------------------------------------------------

class Deferral final : public Object<StubICoreWebView2Deferral> {
public:
    explicit Deferral(std::function<void()> done)
        : Object({&IID_ICoreWebView2Deferral})
        , m_done(std::move(done))
    {
    }
    HRESULT STDMETHODCALLTYPE Complete() override
    {
        if (!m_done) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        auto done = std::move(m_done);
        m_done = nullptr;
        post(std::move(done));
        return S_OK;
    }

private:
    std::function<void()> m_done;
};

// What an event with a deferral does once its handlers are done: at once, or when the last
// deferral taken is completed.
class Deferrable {
public:
    void set_after(std::function<void()> after) { m_after = std::move(after); }
    HRESULT defer(ICoreWebView2Deferral** out)
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        ++m_pending;
        record("call GetDeferral");
        *out = new Deferral([this] {
            if (--m_pending == 0) {
                finish();
            }
        });
        return S_OK;
    }
    // After the handlers have run.
    void handlers_done()
    {
        m_raised = true;
        if (m_pending == 0) {
            finish();
        }
    }

private:
    void finish()
    {
        if (m_raised && m_after) {
            auto after = std::move(m_after);
            m_after = nullptr;
            after();
        }
    }
    std::function<void()> m_after;
    int m_pending = 0;
    bool m_raised = false;
};

class RequestHeaders final : public Object<StubICoreWebView2HttpRequestHeaders> {
public:
    RequestHeaders()
        : Object({&IID_ICoreWebView2HttpRequestHeaders})
    {
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR, BOOL* contains) override
    {
        if (contains == nullptr) {
            return E_POINTER;
        }
        *contains = FALSE;
        return S_OK;
    }
};

class Request final : public Object<StubICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::wstring uri)
        : Object({&IID_ICoreWebView2WebResourceRequest})
        , m_uri(std::move(uri))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(m_uri, uri); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return give(L"GET", method); }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override
    {
        if (content == nullptr) {
            return E_POINTER;
        }
        *content = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override
    {
        if (headers == nullptr) {
            return E_POINTER;
        }
        *headers = new RequestHeaders();
        return S_OK;
    }

private:
    std::wstring m_uri;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ResponseHeaders final : public Object<StubICoreWebView2HttpResponseHeaders> {
public:
    explicit ResponseHeaders(HeaderList* list)
        : Object({&IID_ICoreWebView2HttpResponseHeaders})
        , m_list(list)
    {
    }
    HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override
    {
        m_list->emplace_back(text_of(name), text_of(value));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override
    {
        if (contains == nullptr) {
            return E_POINTER;
        }
        *contains = find(name) != nullptr ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override
    {
        const std::string* found = find(name);
        if (found == nullptr) {
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        return give(wide(*found), value);
    }

private:
    const std::string* find(LPCWSTR name)
    {
        const std::string wanted = lower(text_of(name));
        for (const auto& [key, value] : *m_list) {
            if (lower(key) == wanted) {
                return &value;
            }
        }
        return nullptr;
    }
    HeaderList* m_list; // the response's, which this object keeps alive through m_owner
public:
    Ref<IUnknown> m_owner;
};

class Response final : public Object<StubICoreWebView2WebResourceResponse> {
public:
    Response(IStream* content, int status, std::string reason, HeaderList headers)
        : Object({&IID_ICoreWebView2WebResourceResponse})
        , m_content(content)
        , m_status(status)
        , m_reason(std::move(reason))
        , m_headers(std::move(headers))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override
    {
        if (content == nullptr) {
            return E_POINTER;
        }
        *content = m_content.get();
        if (*content != nullptr) {
            (*content)->AddRef();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override
    {
        m_content = Ref<IStream>(content);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override
    {
        if (headers == nullptr) {
            return E_POINTER;
        }
        auto* made = new ResponseHeaders(&m_headers);
        made->m_owner = Ref<IUnknown>(this);
        *headers = made;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override
    {
        if (status == nullptr) {
            return E_POINTER;
        }
        *status = m_status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override
    {
        m_status = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override
    {
        return give(wide(m_reason), reason);
    }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override
    {
        m_reason = text_of(reason);
        return S_OK;
    }

    // Read as the browser reads it once the handler is done: the whole stream from where it stands.
    std::string body()
    {
        std::string content;
        if (!m_content) {
            return content;
        }
        char buffer[65536];
        ULONG got = 0;
        while (SUCCEEDED(m_content->Read(buffer, sizeof buffer, &got)) && got > 0) {
            content.append(buffer, got);
        }
        return content;
    }
    std::string header(const std::string& name) const
    {
        for (const auto& [key, value] : m_headers) {
            if (lower(key) == lower(name)) {
                return value;
            }
        }
        return {};
    }
    bool has_header(const std::string& name) const
    {
        return std::any_of(
            m_headers.begin(), m_headers.end(), [&](const auto& h) { return lower(h.first) == lower(name); });
    }
    int status() const { return m_status; }

private:
    Ref<IStream> m_content;
    int m_status;
    std::string m_reason;
    HeaderList m_headers;
};

class ResourceArgs final : public Object<StubICoreWebView2WebResourceRequestedEventArgs>, public Deferrable {
public:
    ResourceArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : Object({&IID_ICoreWebView2WebResourceRequestedEventArgs})
        , m_request(make<Request>(std::move(uri)))
        , m_context(context)
    {
    }
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override
    {
        if (request == nullptr) {
            return E_POINTER;
        }
        *request = m_request.get();
        m_request->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override
    {
        if (response == nullptr) {
            return E_POINTER;
        }
        *response = m_response.get();
        if (*response != nullptr) {
            (*response)->AddRef();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override
    {
        m_response = Ref<ICoreWebView2WebResourceResponse>(response);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override
    {
        return defer(deferral);
    }
    HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override
    {
        if (context == nullptr) {
            return E_POINTER;
        }
        *context = m_context;
        return S_OK;
    }
    Ref<ICoreWebView2WebResourceResponse> m_response;

private:
    Ref<Request> m_request;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT m_context;
};

class NavigationArgs final : public Object<StubICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationArgs(std::wstring uri, bool user, UINT64 id)
        : Object({&IID_ICoreWebView2NavigationStartingEventArgs})
        , m_uri(std::move(uri))
        , m_user(user)
        , m_id(id)
    {
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(m_uri, uri); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override
    {
        return out(user, m_user ? TRUE : FALSE);
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) override { return out(redirected, FALSE); }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override
    {
        if (headers == nullptr) {
            return E_POINTER;
        }
        *headers = new RequestHeaders();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return out(cancel, m_cancel); }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override
    {
        record(std::string("call put_Cancel ") + (cancel != FALSE ? "1" : "0"));
        m_cancel = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override
    {
        if (id == nullptr) {
            return E_POINTER;
        }
        *id = m_id;
        return S_OK;
    }
    bool cancelled() const { return m_cancel != FALSE; }

private:
    static HRESULT out(BOOL* to, BOOL value)
    {
        if (to == nullptr) {
            return E_POINTER;
        }
        *to = value;
        return S_OK;
    }
    std::wstring m_uri;
    bool m_user;
    UINT64 m_id;
    BOOL m_cancel = FALSE;
};

class CompletedArgs final : public Object<StubICoreWebView2NavigationCompletedEventArgs> {
public:
    CompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
        : Object({&IID_ICoreWebView2NavigationCompletedEventArgs})
        , m_success(success)
        , m_status(status)
        , m_id(id)
    {
    }
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override
    {
        if (success == nullptr) {
            return E_POINTER;
        }
        *success = m_success ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override
    {
        if (status == nullptr) {
            return E_POINTER;
        }
        *status = m_status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override
    {
        if (id == nullptr) {
            return E_POINTER;
        }
        *id = m_id;
        return S_OK;
    }

private:
    bool m_success;
    COREWEBVIEW2_WEB_ERROR_STATUS m_status;
    UINT64 m_id;
};

class MessageArgs final : public Object<StubICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::wstring source, std::string text)
        : Object({&IID_ICoreWebView2WebMessageReceivedEventArgs})
        , m_source(std::move(source))
        , m_text(std::move(text))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return give(m_source, source); }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override
    {
        return give(wide(json_quote(m_text)), json);
    }
    // The bridge posts strings, so the text is there.
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override
    {
        return give(wide(m_text), text);
    }

private:
    std::wstring m_source;
    std::string m_text;
};

class NewWindowArgs final : public Object<StubICoreWebView2NewWindowRequestedEventArgs>, public Deferrable {
public:
    explicit NewWindowArgs(std::wstring uri)
        : Object({&IID_ICoreWebView2NewWindowRequestedEventArgs})
        , m_uri(std::move(uri))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(m_uri, uri); }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override
    {
        record("call put_NewWindow");
        m_new_window = window != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override
    {
        if (window == nullptr) {
            return E_POINTER;
        }
        *window = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override
    {
        record(std::string("call put_Handled ") + (handled != FALSE ? "1" : "0"));
        m_handled = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override
    {
        if (handled == nullptr) {
            return E_POINTER;
        }
        *handled = m_handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override
    {
        if (user == nullptr) {
            return E_POINTER;
        }
        *user = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override
    {
        return defer(deferral);
    }
    bool handled() const { return m_handled != FALSE; }
    bool new_window() const { return m_new_window; }

private:
    std::wstring m_uri;
    BOOL m_handled = FALSE;
    bool m_new_window = false;
};

class PermissionArgs final : public Object<StubICoreWebView2PermissionRequestedEventArgs>, public Deferrable {
public:
    PermissionArgs(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind)
        : Object({&IID_ICoreWebView2PermissionRequestedEventArgs})
        , m_uri(std::move(uri))
        , m_kind(kind)
    {
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(m_uri, uri); }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override
    {
        if (kind == nullptr) {
            return E_POINTER;
        }
        *kind = m_kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override
    {
        if (user == nullptr) {
            return E_POINTER;
        }
        *user = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override
    {
        if (state == nullptr) {
            return E_POINTER;
        }
        *state = m_state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override
    {
        record("call put_State " + std::to_string(static_cast<int>(state)));
        m_state = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override
    {
        return defer(deferral);
    }
    COREWEBVIEW2_PERMISSION_STATE state() const { return m_state; }

private:
    std::wstring m_uri;
    COREWEBVIEW2_PERMISSION_KIND m_kind;
    COREWEBVIEW2_PERMISSION_STATE m_state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

class ProcessFailedArgs final : public Object<StubICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
        : Object({&IID_ICoreWebView2ProcessFailedEventArgs})
        , m_kind(kind)
    {
    }
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override
    {
        if (kind == nullptr) {
            return E_POINTER;
        }
        *kind = m_kind;
        return S_OK;
    }

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
};

// ---- the browser's state ------------------------------------------------------------------------

// One document in the top frame.
struct Document {
    int id = 0;
    std::wstring uri;
    bool app = false; // served by the launcher as its page
    bool bridge = false; // both document-created scripts were in place when it started
    bool loaded = false;
    bool ready_sent = false;
    bool alive = true;
    std::string html;
    std::vector<std::string> problems; // what check-resources reports
    int files_served = 0;
    std::string policy;
};

struct PageMessage {
    int document = 0;
    std::string text;
    std::string inside_event; // empty when posted outside the stand-in's events
    bool matched = false;
};

class View;
class Controller;

struct Browser {
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
    std::vector<std::wstring> scripts; // added, in order
    std::vector<bool> script_done; // completion ran
    std::vector<std::pair<Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>, std::size_t>>
        late;
    bool navigation_started = false;
    UINT64 next_navigation = 0;
    int next_document = 0;
    std::shared_ptr<Document> document;
    std::vector<PageMessage> messages;
    bool closed = false; // the browser process has gone, or the controller was closed
    HWND parent = nullptr;
    HWND child = nullptr;
    bool visible = true;
    RECT bounds{};
    bool controller_asked = false;
    bool controller_pending = false;
    bool reloads_expected = false;
    Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> controller_done;
    Controller* controller = nullptr; // owned through the references the launcher holds
    View* view = nullptr;
    PROCESS_INFORMATION game{};
};
Browser browser;

HRESULT closed_result()
{
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
}

class SettingsObject final : public Object<StubICoreWebView2Settings6> {
public:
    SettingsObject()
        : Object({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
            &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6})
    {
    }
#define SLV_SETTING(Name)                                                                                    \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override                                                \
    {                                                                                                        \
        record(std::string("call setting " #Name "=") + (value != FALSE ? "1" : "0"));                       \
        m_values[#Name] = value;                                                                             \
        return S_OK;                                                                                         \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override                                               \
    {                                                                                                        \
        if (value == nullptr) {                                                                              \
            return E_POINTER;                                                                                \
        }                                                                                                    \
        const auto found = m_values.find(#Name);                                                             \
        *value = found == m_values.end() ? TRUE : found->second;                                             \
        return S_OK;                                                                                         \
    }
    SLV_SETTING(IsScriptEnabled)
    SLV_SETTING(IsWebMessageEnabled)
    SLV_SETTING(AreDefaultScriptDialogsEnabled)
    SLV_SETTING(IsStatusBarEnabled)
    SLV_SETTING(AreDevToolsEnabled)
    SLV_SETTING(AreDefaultContextMenusEnabled)
    SLV_SETTING(AreHostObjectsAllowed)
    SLV_SETTING(IsZoomControlEnabled)
    SLV_SETTING(IsBuiltInErrorPageEnabled)
    SLV_SETTING(AreBrowserAcceleratorKeysEnabled)
    SLV_SETTING(IsPasswordAutosaveEnabled)
    SLV_SETTING(IsGeneralAutofillEnabled)
    SLV_SETTING(IsPinchZoomEnabled)
    SLV_SETTING(IsSwipeNavigationEnabled)
#undef SLV_SETTING
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override
    {
        record("call setting UserAgent=" + text_of(value));
        return S_OK;
    }

private:
    std::map<std::string, BOOL> m_values;
};

void start_navigation(std::wstring uri, const char* kind, bool user);
void deliver_to_page(int document, std::string text, std::string inside_event);

class View final : public Object<StubICoreWebView2> {
public:
    View()
        : Object({&IID_ICoreWebView2})
    {
    }
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override
    {
        record("call get_Settings");
        if (out == nullptr) {
            return E_POINTER;
        }
        if (browser.closed) {
            return closed_result();
        }
        *out = m_settings.get();
        m_settings->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override
    {
        return give(browser.document ? browser.document->uri : std::wstring(L"about:blank"), uri);
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override
    {
        record("call Navigate " + text_of(uri));
        if (browser.closed) {
            return closed_result();
        }
        if (uri == nullptr) {
            return E_INVALIDARG;
        }
        post([target = std::wstring(uri)] { start_navigation(target, "top", false); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override
    {
        record("call Reload");
        if (browser.closed) {
            return closed_result();
        }
        post([] {
            start_navigation(browser.document ? browser.document->uri : std::wstring(app_page), "top", false);
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override
    {
        const std::string text = text_of(json);
        record("call PostWebMessageAsJson " + text);
        if (browser.closed) {
            return closed_result();
        }
        // The page takes it on a later turn, in the document that is there now.
        const int document = browser.document ? browser.document->id : 0;
        post([document, text, event = std::string(inside.empty() ? "" : inside.back())] {
            deliver_to_page(document, text, event);
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override
    {
        if (browser.closed) {
            return closed_result();
        }
        const std::size_t index = browser.scripts.size();
        browser.scripts.emplace_back(script == nullptr ? L"" : script);
        browser.script_done.push_back(false);
        record("call AddScriptToExecuteOnDocumentCreated #" + std::to_string(index + 1) + " ("
            + std::to_string(browser.scripts.back().size()) + " characters)");
        Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
        if (settings.scripts_late) {
            browser.late.emplace_back(done, index);
            SetTimer(loop_window, late_scripts_timer, 500, nullptr);
            return S_OK;
        }
        post([done, index] {
            browser.script_done[index] = true;
            const std::wstring id = L"script-" + std::to_wstring(index + 1);
            record("event AddScriptToExecuteOnDocumentCreated #" + std::to_string(index + 1) + " completed");
            if (done) {
                inside.push_back("AddScriptToExecuteOnDocumentCreatedCompleted");
                done->Invoke(S_OK, id.c_str());
                inside.pop_back();
            }
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override
    {
        record("call AddWebResourceRequestedFilter " + text_of(uri) + " context "
            + std::to_string(static_cast<int>(context)));
        if (uri == nullptr) {
            return E_INVALIDARG;
        }
        browser.filters.emplace_back(uri, context);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override
    {
        record("call RemoveWebResourceRequestedFilter " + text_of(uri));
        const auto before = browser.filters.size();
        std::erase_if(browser.filters,
            [&](const auto& f) { return uri != nullptr && f.first == uri && f.second == context; });
        return before == browser.filters.size() ? HRESULT_FROM_WIN32(ERROR_NOT_FOUND) : S_OK;
    }

#define SLV_EVENT(Name, Handler, list)                                                                       \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override           \
    {                                                                                                        \
        return browser.closed ? closed_result() : list.add(handler, token, #Name);                           \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override                           \
    {                                                                                                        \
        return list.remove(token, #Name);                                                                    \
    }
    SLV_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting)
    SLV_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, frame_navigation_starting)
    SLV_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed)
    SLV_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message_received)
    SLV_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_requested)
    SLV_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, web_resource_requested)
    SLV_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permission_requested)
    SLV_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed)
#undef SLV_EVENT

    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
    Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message_received;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested;
    Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_requested;
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed;

    // A closed web view raises nothing more.
    void drop_handlers()
    {
        navigation_starting.clear();
        frame_navigation_starting.clear();
        navigation_completed.clear();
        web_message_received.clear();
        new_window_requested.clear();
        web_resource_requested.clear();
        permission_requested.clear();
        process_failed.clear();
    }

private:
    Ref<SettingsObject> m_settings = make<SettingsObject>();
};

class Controller final : public Object<StubICoreWebView2Controller2> {
public:
    Controller()
        : Object({&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2})
    {
        m_view = make<View>();
        browser.view = m_view.get();
    }
    ~Controller() override
    {
        browser.controller = nullptr;
        browser.view = nullptr;
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override
    {
        if (visible == nullptr) {
            return E_POINTER;
        }
        *visible = browser.visible ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override
    {
        record(std::string("call put_IsVisible ") + (visible != FALSE ? "1" : "0"));
        if (browser.closed) {
            return closed_result();
        }
        browser.visible = visible != FALSE;
        if (browser.child != nullptr) {
            ShowWindow(browser.child, browser.visible ? SW_SHOWNA : SW_HIDE);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override
    {
        if (bounds == nullptr) {
            return E_POINTER;
        }
        *bounds = browser.bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override
    {
        record("call put_Bounds " + std::to_string(bounds.left) + "," + std::to_string(bounds.top) + ","
            + std::to_string(bounds.right) + "," + std::to_string(bounds.bottom));
        if (browser.closed) {
            return closed_result();
        }
        browser.bounds = bounds;
        if (browser.child != nullptr) {
            MoveWindow(browser.child, bounds.left, bounds.top, bounds.right - bounds.left,
                bounds.bottom - bounds.top, TRUE);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override
    {
        record("call MoveFocus " + std::to_string(static_cast<int>(reason)));
        if (browser.closed) {
            return closed_result();
        }
        if (browser.child != nullptr) {
            SetFocus(browser.child);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override
    {
        record("call NotifyParentWindowPositionChanged");
        return browser.closed ? closed_result() : S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override
    {
        if (parent == nullptr) {
            return E_POINTER;
        }
        *parent = browser.parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        record("call Close");
        if (browser.closed) {
            return S_OK;
        }
        browser.closed = true;
        m_view->drop_handlers();
        if (browser.child != nullptr) {
            DestroyWindow(browser.child);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override
    {
        if (view == nullptr) {
            return E_POINTER;
        }
        if (browser.closed) {
            *view = nullptr;
            return closed_result();
        }
        *view = m_view.get();
        m_view->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* color) override
    {
        if (color == nullptr) {
            return E_POINTER;
        }
        *color = m_background;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override
    {
        record("call put_DefaultBackgroundColor " + std::to_string(color.A) + "," + std::to_string(color.R)
            + "," + std::to_string(color.G) + "," + std::to_string(color.B));
        // Only opaque or fully transparent colours are accepted.
        if (color.A != 0 && color.A != 255) {
            return E_INVALIDARG;
        }
        m_background = color;
        return browser.closed ? closed_result() : S_OK;
    }

private:
    Ref<View> m_view;
    COREWEBVIEW2_COLOR m_background{255, 255, 255, 255};
};

void complete_controller()
{
    if (!browser.controller_pending) {
        return;
    }
    browser.controller_pending = false;
    auto done = browser.controller_done;
    browser.controller_done.reset();
    inside.push_back("CreateCoreWebView2ControllerCompleted");
    if (!IsWindow(browser.parent)) {
        record("event CreateCoreWebView2Controller completed E_ABORT (the parent window is gone)");
        done->Invoke(E_ABORT, nullptr);
    } else {
        auto made = make<Controller>();
        browser.controller = made.get();
        ShowWindow(browser.child, SW_SHOWNA);
        record("event CreateCoreWebView2Controller completed S_OK");
        done->Invoke(S_OK, made.get());
    }
    inside.pop_back();
}

LRESULT CALLBACK child_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DESTROY) {
        browser.child = nullptr;
        // WebView2 learns at once that its parent is going; a pending creation ends with E_ABORT.
        if (browser.controller_pending) {
            post(complete_controller);
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

class Environment final : public Object<StubICoreWebView2Environment> {
public:
    Environment()
        : Object({&IID_ICoreWebView2Environment})
    {
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override
    {
        record("call CreateCoreWebView2Controller");
        if (handler == nullptr) {
            return E_POINTER;
        }
        if (!IsWindow(parent)) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
        }
        if (browser.controller_asked) {
            // This stand-in makes one web view per process, which is all the launcher needs.
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        browser.controller_asked = true;
        browser.controller_pending = true;
        browser.controller_done = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(handler);
        browser.parent = parent;
        // The browser's own window inside the parent, as WebView2 makes one; it takes the focus.
        browser.child = CreateWindowExW(WS_EX_NOPARENTNOTIFY, L"SlvWebView2StandInView", L"",
            WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!settings.controller_waits) {
            post(complete_controller);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
        LPCWSTR headers, ICoreWebView2WebResourceResponse** response) override
    {
        record("call CreateWebResourceResponse " + std::to_string(status));
        if (response == nullptr) {
            return E_POINTER;
        }
        // Header lines as one block, separated by line ends.
        HeaderList list;
        const std::string block = text_of(headers);
        std::size_t at = 0;
        while (at < block.size()) {
            std::size_t end = block.find('\n', at);
            if (end == std::string::npos) {
                end = block.size();
            }
            std::string line = block.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::size_t value = colon + 1;
                while (value < line.size() && line[value] == ' ') {
                    ++value;
                }
                list.emplace_back(line.substr(0, colon), line.substr(value));
            }
            at = end + 1;
        }
        *response = new Response(content, status, text_of(reason), std::move(list));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override
    {
        return give(L"120.0.2210.91", version);
    }
};

// ---- the page -----------------------------------------------------------------------------------

bool filter_matches(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
{
    return std::any_of(browser.filters.begin(), browser.filters.end(), [&](const auto& filter) {
        return (filter.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.second == context)
            && glob(filter.first, uri);
    });
}

// Asks the launcher for one resource, as the browser does when a filter matches, and calls
// `done` with the response (or none) once the handlers and their deferrals are done.
void request_resource(
    const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, std::function<void(Response*)> done)
{
    if (browser.view == nullptr || browser.closed || !filter_matches(uri, context)) {
        record("event resource " + utf8(uri) + " not asked for (no filter matches)");
        done(nullptr);
        return;
    }
    auto args = make<ResourceArgs>(uri, context);
    args->set_after([args, done] {
        // Responses are only ever made by our environment, so the cast is to our own type.
        done(static_cast<Response*>(args->m_response.get()));
    });
    record("event WebResourceRequested " + utf8(uri));
    browser.view->web_resource_requested.raise(
        "WebResourceRequested", static_cast<ICoreWebView2*>(browser.view), args.get());
    args->handlers_done();
}

std::wstring join_path(const std::wstring& folder, const std::string& relative)
{
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') {
        path += L'\\';
    }
    for (const wchar_t c : wide(relative)) {
        path += c == L'/' ? L'\\' : c;
    }
    return path;
}

// Checks one served file against its source; the problems go to the document's list.
void check_served(Document& document, const std::string& path, Response* response)
{
    const std::string where = "https://launcher.example/" + path;
    if (response == nullptr) {
        document.problems.push_back(where + " was not served by the launcher");
        return;
    }
    ++document.files_served;
    if (response->status() != 200) {
        document.problems.push_back(where + " came with status " + std::to_string(response->status()));
    }
    const std::string type = response->header("Content-Type");
    const std::string wanted = expected_content_type(path);
    if (wanted.empty() || !lower(type).starts_with(wanted)) {
        document.problems.push_back(where + " came as Content-Type '" + type + "'");
    }
    const std::string policy = response->header("Content-Security-Policy");
    if (!response->has_header("Content-Security-Policy") || policy.empty()) {
        document.problems.push_back(where + " came without a Content-Security-Policy");
    } else if (!document.policy.empty() && policy != document.policy) {
        document.problems.push_back(where + " came with another policy than the page: " + policy);
    }
    const std::string body = response->body();
    if (path == "index.html") {
        document.html = body;
        document.policy = policy;
    }
    if (settings.pages.empty()) {
        return;
    }
    bool found = false;
    const std::string source = read_file(join_path(settings.pages, path), found);
    if (!found) {
        document.problems.push_back(where + " has no source file in the page folder");
    } else if (!matches_page_source(body, source)) {
        document.problems.push_back(where + " differs from its source (" + std::to_string(body.size())
            + " bytes served, " + std::to_string(source.size()) + " in the source)");
    }
}

// The page's policy: nothing by default, and its own inline script and style by their hashes.
void check_policy(Document& document)
{
    const std::string& policy = document.policy;
    if (policy.empty()) {
        return;
    }
    const auto directive = [&](const std::string& name) {
        const std::size_t at = policy.find(name + " ");
        if (at == std::string::npos) {
            return std::string();
        }
        const std::size_t end = policy.find(';', at);
        return policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    if (directive("default-src") != "default-src 'none'") {
        document.problems.push_back("the policy does not start from default-src 'none': " + policy);
    }
    const std::string script_hash
        = "'sha256-" + sha256_base64(first_inline_block(document.html, "script")) + "'";
    if (directive("script-src").find(script_hash) == std::string::npos) {
        document.problems.push_back("script-src does not allow the page's inline script " + script_hash);
    }
    if (directive("script-src").find("'unsafe-inline'") != std::string::npos) {
        document.problems.push_back("script-src allows any inline script");
    }
    const std::string style_hash
        = "'sha256-" + sha256_base64(first_inline_block(document.html, "style")) + "'";
    if (directive("style-src").find(style_hash) == std::string::npos) {
        document.problems.push_back("style-src does not allow the page's inline style " + style_hash);
    }
    if (directive("frame-src") != "frame-src 'none'") {
        document.problems.push_back("the policy allows frames: " + policy);
    }
}

bool script_present(const std::vector<std::wstring>& present, std::wstring_view needle)
{
    return std::any_of(present.begin(), present.end(),
        [&](const std::wstring& s) { return s.find(needle) != std::wstring::npos; });
}

void navigation_done(UINT64 id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status)
{
    if (browser.view == nullptr || browser.closed) {
        return;
    }
    auto args = make<CompletedArgs>(success, status, id);
    record("event NavigationCompleted " + std::to_string(id) + (success ? " success" : " failed"));
    browser.view->navigation_completed.raise(
        "NavigationCompleted", static_cast<ICoreWebView2*>(browser.view), args.get());
}

void load_files(
    std::shared_ptr<Document> document, std::vector<std::string> files, std::size_t next, UINT64 id)
{
    if (!document->alive) {
        return;
    }
    if (next < files.size()) {
        const std::string path = files[next];
        request_resource(std::wstring(app_origin) + L"/" + wide(path), context_of(path),
            [document, files, next, id, path](Response* response) {
                check_served(*document, path, response);
                post([document, files, next, id] { load_files(document, files, next + 1, id); });
            });
        return;
    }
    // The document is parsed: the bridge says it listens (DOMContentLoaded), then the load ends.
    document->loaded = true;
    record("event document " + std::to_string(document->id) + " loaded, "
        + std::to_string(document->files_served) + " files served, bridge "
        + (document->bridge ? "live" : "missing"));
    if (document->bridge && browser.view != nullptr && !browser.closed) {
        auto args = make<MessageArgs>(document->uri, "{\"kind\":\"ready\"}");
        record("event WebMessageReceived {\"kind\":\"ready\"}");
        document->ready_sent = true;
        browser.view->web_message_received.raise(
            "WebMessageReceived", static_cast<ICoreWebView2*>(browser.view), args.get());
    }
    post([id] { navigation_done(id, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN); });
}

void start_document(const std::wstring& uri, UINT64 id)
{
    if (browser.document) {
        browser.document->alive = false;
    }
    auto document = std::make_shared<Document>();
    document->id = ++browser.next_document;
    document->uri = uri;
    // Only scripts whose addition completed before the navigation started run in the document.
    std::vector<std::wstring> present;
    for (std::size_t i = 0; i < browser.scripts.size(); ++i) {
        if (browser.script_done[i]) {
            present.push_back(browser.scripts[i]);
        }
    }
    const bool relay = script_present(present, L"chrome.webview") && script_present(present, L"postMessage");
    const bool page = script_present(present, L"slv-bridge-out") && script_present(present, L"'launcher'");
    browser.document = document;
    record("event document " + std::to_string(document->id) + " starts at " + utf8(uri) + ": "
        + std::to_string(present.size()) + " of " + std::to_string(browser.scripts.size())
        + " document-created scripts in place (relay " + (relay ? "yes" : "no") + ", bridge "
        + (page ? "yes" : "no") + ")");
    if (!is_app_uri(uri)) {
        record("event document " + std::to_string(document->id) + " is another site's");
        post([id] { navigation_done(id, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN); });
        return;
    }
    request_resource(
        uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, [document, id, relay, page](Response* response) {
            if (response == nullptr) {
                // Left to the network, where the reserved name does not resolve.
                document->problems.push_back("the page was not served by the launcher");
                post([id] {
                    navigation_done(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED);
                });
                return;
            }
            check_served(*document, "index.html", response);
            check_policy(*document);
            document->app = response->status() == 200;
            document->bridge = document->app && relay && page;
            const auto files = local_references(document->html);
            post([document, files, id] { load_files(document, files, 0, id); });
        });
}

void complete_late_scripts()
{
    auto late = std::move(browser.late);
    browser.late.clear();
    for (auto& [done, index] : late) {
        post([done, index] {
            browser.script_done[index] = true;
            record("event AddScriptToExecuteOnDocumentCreated #" + std::to_string(index + 1)
                + " completed (late)");
            const std::wstring id = L"script-" + std::to_wstring(index + 1);
            if (done) {
                inside.push_back("AddScriptToExecuteOnDocumentCreatedCompleted");
                done->Invoke(S_OK, id.c_str());
                inside.pop_back();
            }
        });
    }
}

// Raises NavigationStarting (or FrameNavigationStarting) and goes on unless it was cancelled.
// Returns whether it was cancelled.
bool navigation_cancelled_result = false;
void start_navigation(std::wstring uri, const char* kind, bool user)
{
    if (browser.view == nullptr || browser.closed) {
        return;
    }
    const UINT64 id = ++browser.next_navigation;
    auto args = make<NavigationArgs>(uri, user, id);
    const bool frame = std::strcmp(kind, "frame") == 0;
    record(std::string("event ") + (frame ? "FrameNavigationStarting " : "NavigationStarting ")
        + std::to_string(id) + " " + utf8(uri) + (user ? " (user)" : ""));
    if (frame) {
        browser.view->frame_navigation_starting.raise(
            "FrameNavigationStarting", static_cast<ICoreWebView2*>(browser.view), args.get());
    } else {
        browser.view->navigation_starting.raise(
            "NavigationStarting", static_cast<ICoreWebView2*>(browser.view), args.get());
    }
    navigation_cancelled_result = args->cancelled();
    if (!frame && !browser.navigation_started) {
        browser.navigation_started = true;
        if (!browser.late.empty()) {
            // Held completions arrive now, after the first document has begun without them.
            KillTimer(loop_window, late_scripts_timer);
            post(complete_late_scripts);
        }
    }
    if (args->cancelled()) {
        record("event navigation " + std::to_string(id) + " cancelled");
        if (!frame) {
            post([id] { navigation_done(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED); });
        }
        return;
    }
    if (frame) {
        record("event frame navigation " + std::to_string(id) + " goes on");
        return;
    }
    if (settings.loads_failing > 0) {
        --settings.loads_failing;
        record("event navigation " + std::to_string(id) + " fails to load");
        post([id] { navigation_done(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED); });
        return;
    }
    start_document(uri, id);
}

void deliver_to_page(int document, std::string text, std::string inside_event)
{
    if (!browser.document || browser.document->id != document || !browser.document->alive) {
        record("event page gone, message lost: " + text);
        return;
    }
    if (!browser.document->bridge) {
        record("event no bridge in the page, message lost: " + text);
        return;
    }
    record("event page received " + text);
    browser.messages.push_back(PageMessage{document, std::move(text), std::move(inside_event), false});
}

// ---- the program's imports, seen from inside ------------------------------------------------------

using ShellExecuteWType = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
using ShellExecuteExWType = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
using SnapshotType = HANDLE(WINAPI*)(DWORD, DWORD);
using MessageBoxWType = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
MessageBoxWType real_message_box = nullptr;
ShellExecuteWType real_shell_execute = nullptr;
ShellExecuteExWType real_shell_execute_ex = nullptr;
SnapshotType real_snapshot = nullptr;

// Opening a program from inside a WebView2 event handler blocks the browser's thread until the
// program has started, and the system's own calls may run a message loop in the middle.
void check_outside_events(const std::string& what)
{
    if (GetCurrentThreadId() == ui_thread && !inside.empty()) {
        fail(what + " ran inside " + inside.back());
    }
}

HINSTANCE WINAPI shell_execute(
    HWND window, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR folder, INT show)
{
    record("call ShellExecuteW " + (verb == nullptr ? std::string("(default)") : utf8(verb)) + " "
        + text_of(file));
    check_outside_events("ShellExecuteW");
    return real_shell_execute(window, verb, file, parameters, folder, show);
}

BOOL WINAPI shell_execute_ex(SHELLEXECUTEINFOW* info)
{
    record("call ShellExecuteExW " + (info == nullptr ? std::string("(null)") : text_of(info->lpFile)));
    check_outside_events("ShellExecuteExW");
    return real_shell_execute_ex(info);
}

HANDLE WINAPI process_snapshot(DWORD flags, DWORD process)
{
    if ((flags & TH32CS_SNAPPROCESS) != 0 && GetCurrentThreadId() == ui_thread) {
        record("call process snapshot on the window's thread");
    }
    return real_snapshot(flags, process);
}

// The test finds the box on the screen; the record says when it was shown and when it returned.
int WINAPI message_box(HWND owner, LPCWSTR text, LPCWSTR title, UINT type)
{
    record("call MessageBoxW " + text_of(text));
    const int result = real_message_box(owner, text, title, type);
    record("event MessageBoxW returned " + std::to_string(result));
    return result;
}

void hook_import(const char* dll, const char* name, void* replacement, void** original)
{
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) {
        return;
    }
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
            base + (entry->OriginalFirstThunk != 0 ? entry->OriginalFirstThunk : entry->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* by_name
                = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) {
                continue;
            }
            DWORD old = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
            *original = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return;
        }
    }
}

// ---- the script ----------------------------------------------------------------------------------

std::size_t step_at = 0;
bool step_started = false;
bool stop_here = false; // a step that failed in a way the later steps cannot get past
DWORD step_since = 0;
bool script_running = false;
int wait_document = 0;

std::wstring window_text(HWND window)
{
    wchar_t text[256] = L"";
    GetWindowTextW(window, text, 256);
    return text;
}

RECT monitor_of(HWND window)
{
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcMonitor;
}

std::string rect_text(const RECT& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + ","
        + std::to_string(r.bottom);
}

bool covers_monitor(std::string& why)
{
    RECT window{};
    GetWindowRect(browser.parent, &window);
    const RECT monitor = monitor_of(browser.parent);
    RECT client{};
    GetClientRect(browser.parent, &client);
    why = "window " + rect_text(window) + ", monitor " + rect_text(monitor) + ", client " + rect_text(client)
        + ", web view bounds " + rect_text(browser.bounds);
    return EqualRect(&window, &monitor) != FALSE && EqualRect(&client, &browser.bounds) != FALSE
        && !IsIconic(browser.parent);
}

void send_message_from_page(const std::string& origin, const std::string& text)
{
    if (browser.view == nullptr || browser.closed) {
        fail("no web view to send from: " + text);
        return;
    }
    std::wstring source = std::wstring(other_page);
    if (origin == "app") {
        if (!browser.document || !browser.document->bridge || !browser.document->alive) {
            fail("the page has no bridge to send with: " + text);
            return;
        }
        source = browser.document->uri;
    }
    auto args = make<MessageArgs>(source, text);
    record("event WebMessageReceived from " + utf8(source) + " " + text);
    browser.view->web_message_received.raise(
        "WebMessageReceived", static_cast<ICoreWebView2*>(browser.view), args.get());
}

void end_script(const std::string& why)
{
    script_running = false;
    record(why);
    KillTimer(loop_window, tick_timer);
}

// One turn of the current step: true when it is done.
bool run_step(const std::vector<std::string>& words, const std::string& line)
{
    const std::string& what = words[0];
    const auto word = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
    if (what == "wait-controller-asked") {
        return browser.controller_asked;
    }
    if (what == "complete-controller") {
        complete_controller();
        return true;
    }
    if (what == "wait-ready") {
        const auto& document = browser.document;
        if (!document || !document->alive || !document->loaded || document->id <= wait_document) {
            return false;
        }
        if (!document->bridge || !document->ready_sent) {
            fail("document " + std::to_string(document->id) + " (" + utf8(document->uri)
                + ") loaded without the launcher's bridge: its document-created scripts were not in place "
                  "when it started");
            stop_here = true;
            return true;
        }
        wait_document = document->id;
        return true;
    }
    if (what == "check-resources") {
        if (!browser.document) {
            fail("no page to check");
            return true;
        }
        for (const auto& problem : browser.document->problems) {
            fail(problem);
        }
        record("fact page files served: " + std::to_string(browser.document->files_served)
            + ", policy: " + browser.document->policy);
        return true;
    }
    if (what == "check-window") {
        std::string why;
        const bool covers = covers_monitor(why);
        const LONG_PTR ex = GetWindowLongPtrW(browser.parent, GWL_EXSTYLE);
        const bool app_window = (ex & WS_EX_APPWINDOW) != 0 && (ex & WS_EX_TOOLWINDOW) == 0
            && GetWindow(browser.parent, GW_OWNER) == nullptr && IsWindowVisible(browser.parent) != FALSE;
        const HWND foreground = GetForegroundWindow();
        const HWND focus = GetFocus();
        const bool focused
            = focus != nullptr && (focus == browser.parent || IsChild(browser.parent, focus) != FALSE);
        record(std::string("fact covers its monitor: ") + (covers ? "yes" : "no") + " (" + why + ")");
        record(std::string("fact in the taskbar (WS_EX_APPWINDOW, no owner, visible): ")
            + (app_window ? "yes" : "no"));
        record(std::string("fact foreground: ") + (foreground == browser.parent ? "yes" : "no") + ", focus: "
            + (focus == browser.child && focus != nullptr ? "web view"
                    : focused                             ? "window"
                                                          : "elsewhere"));
        if (!covers) {
            fail("the window does not cover its monitor: " + why);
        }
        if (!app_window) {
            fail("the window is not in the taskbar");
        }
        if (foreground != browser.parent) {
            fail("the window is not in the foreground (foreground: '" + utf8(window_text(foreground)) + "')");
        }
        if (!focused) {
            fail("the keyboard focus is not in the window");
        }
        return true;
    }
    if (what == "send") {
        // The JSON text is the rest of the line after the origin word.
        const std::size_t at = line.find(word(1), line.find("send") + 4) + word(1).size();
        std::string text = line.substr(at);
        text.erase(0, text.find_first_not_of(" \t"));
        send_message_from_page(word(1), text);
        return true;
    }
    if (what == "expect-message" || what == "expect-message-later") {
        const std::string needle = line.substr(line.find(what) + what.size() + 1);
        for (auto& message : browser.messages) {
            if (!message.matched && message.text.find(needle) != std::string::npos) {
                message.matched = true;
                if (what == "expect-message-later" && !message.inside_event.empty()) {
                    fail("the message " + message.text + " was posted inside " + message.inside_event);
                }
                return true;
            }
        }
        return false;
    }
    if (what == "expect-no-message") {
        const std::string needle = line.substr(line.find(what) + what.size() + 1);
        for (const auto& message : browser.messages) {
            if (message.text.find(needle) != std::string::npos) {
                fail("the page received " + message.text);
            }
        }
        return true;
    }
    if (what == "navigate") {
        const std::string kind = word(1);
        const std::wstring uri = wide(word(2));
        start_navigation(uri, kind == "frame" ? "frame" : "top", kind == "drop");
        const bool cancelled = navigation_cancelled_result;
        if (cancelled != (word(3) == "cancelled")) {
            fail("the " + kind + " navigation to " + word(2) + " was "
                + (cancelled ? "cancelled" : "allowed"));
        }
        return true;
    }
    if (what == "new-window") {
        auto args = make<NewWindowArgs>(wide(word(1)));
        const std::string expected = word(2);
        args->set_after([args, expected, uri = word(1)] {
            const bool handled = args->handled();
            record(std::string("fact new window for ") + uri + (handled ? " handled" : " not handled")
                + (args->new_window() ? " (a new window given)" : ""));
            if (handled != (expected == "handled")) {
                fail("the new window for " + uri
                    + (handled ? " was handled" : " was not handled: the browser would open it"));
            }
        });
        record("event NewWindowRequested " + word(1));
        if (browser.view != nullptr) {
            browser.view->new_window_requested.raise(
                "NewWindowRequested", static_cast<ICoreWebView2*>(browser.view), args.get());
        }
        args->handlers_done();
        return true;
    }
    if (what == "permission") {
        const auto kind = static_cast<COREWEBVIEW2_PERMISSION_KIND>(std::stoi(word(1)));
        auto args
            = make<PermissionArgs>(browser.document ? browser.document->uri : std::wstring(app_page), kind);
        const std::string expected = word(2);
        args->set_after([args, expected, kind] {
            static const char* const names[] = {"default", "allow", "deny"};
            const int state = static_cast<int>(args->state());
            const std::string got = state >= 0 && state <= 2 ? names[state] : std::to_string(state);
            record("fact permission " + std::to_string(static_cast<int>(kind)) + " state " + got);
            if (got != expected) {
                fail("permission " + std::to_string(static_cast<int>(kind)) + " left as '" + got + "', not '"
                    + expected + "'");
            }
        });
        record("event PermissionRequested " + word(1));
        if (browser.view != nullptr) {
            browser.view->permission_requested.raise(
                "PermissionRequested", static_cast<ICoreWebView2*>(browser.view), args.get());
        }
        args->handlers_done();
        return true;
    }
    if (what == "process-failed") {
        const bool render = word(1) == "render";
        if (browser.view == nullptr) {
            fail("no web view to fail");
            return true;
        }
        auto args = make<ProcessFailedArgs>(render ? COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
                                                   : COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        if (browser.document) {
            // The document died with its process; a new one comes only with Reload or Navigate.
            browser.document->alive = false;
            wait_document = browser.document->id;
        }
        Ref<View> view(browser.view);
        if (!render) {
            // The web view is closed: its calls fail from now on and its window is gone.
            browser.closed = true;
            if (browser.child != nullptr) {
                DestroyWindow(browser.child);
            }
        }
        record(std::string("event ProcessFailed ")
            + (render ? "render process exited" : "browser process exited"));
        view->process_failed.raise("ProcessFailed", static_cast<ICoreWebView2*>(view.get()), args.get());
        if (!render) {
            view->drop_handlers();
        }
        return true;
    }
    if (what == "syscommand") {
        const WPARAM command = word(1) == "minimize" ? SC_MINIMIZE
            : word(1) == "restore"                   ? SC_RESTORE
                                                     : SC_CLOSE;
        record("event WM_SYSCOMMAND " + word(1));
        PostMessageW(browser.parent, WM_SYSCOMMAND, command, 0);
        return true;
    }
    if (what == "expect-visible") {
        const bool wanted = word(1) == "yes";
        const bool child_visible = browser.child != nullptr && IsWindowVisible(browser.child) != FALSE;
        return browser.visible == wanted && child_visible == wanted;
    }
    if (what == "move-window") {
        const int x = std::stoi(word(1));
        const int y = std::stoi(word(2));
        SetWindowPos(browser.parent, nullptr, x, y, std::stoi(word(3)), std::stoi(word(4)),
            SWP_NOZORDER | SWP_NOACTIVATE);
        return true;
    }
    if (what == "display-change") {
        const RECT monitor = monitor_of(browser.parent);
        record("event WM_DISPLAYCHANGE");
        PostMessageW(browser.parent, WM_DISPLAYCHANGE, 32,
            MAKELPARAM(monitor.right - monitor.left, monitor.bottom - monitor.top));
        return true;
    }
    if (what == "dpi-change") {
        const auto dpi = static_cast<WORD>(std::stoi(word(1)));
        RECT suggested{};
        GetWindowRect(browser.parent, &suggested);
        record("event WM_DPICHANGED " + word(1) + " suggesting " + rect_text(suggested));
        SendMessageW(
            browser.parent, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
        return true;
    }
    if (what == "expect-covers") {
        std::string why;
        return covers_monitor(why);
    }
    if (what == "start-game") {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring command = L"\"" + settings.game + L"\"";
        if (CreateProcessW(settings.game.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                nullptr, &startup, &browser.game)
            == FALSE) {
            fail("the game stand-in did not start: " + utf8(settings.game));
        } else {
            record("mark game started");
        }
        return true;
    }
    if (what == "stop-game") {
        if (browser.game.hProcess != nullptr) {
            TerminateProcess(browser.game.hProcess, 0);
            WaitForSingleObject(browser.game.hProcess, 10000);
            CloseHandle(browser.game.hProcess);
            CloseHandle(browser.game.hThread);
            browser.game = PROCESS_INFORMATION{};
        }
        return true;
    }
    if (what == "wait-for-file") {
        return GetFileAttributesW(wide(line.substr(line.find(what) + what.size() + 1)).c_str())
            != INVALID_FILE_ATTRIBUTES;
    }
    if (what == "mark") {
        record(line);
        return true;
    }
    if (what == "end") {
        end_script("script done");
        return true;
    }
    fail("unknown step: " + line);
    return true;
}

std::string waiting_for(const std::vector<std::string>& words)
{
    const std::string& what = words[0];
    if (what == "wait-ready") {
        if (!browser.document || browser.document->id <= wait_document) {
            return "no new document started (no Navigate or Reload since)";
        }
        return "document " + std::to_string(browser.document->id) + " did not finish loading";
    }
    if (what == "expect-covers") {
        std::string why;
        covers_monitor(why);
        return why;
    }
    if (what == "expect-visible") {
        return std::string("web view visible: ") + (browser.visible ? "yes" : "no");
    }
    return "nothing happened";
}

void tick()
{
    static bool ticking = false;
    // A step may run a handler that runs a message loop; the script goes on once it returns.
    if (ticking || !script_running) {
        return;
    }
    ticking = true;
    while (script_running && step_at < steps.size()) {
        const auto& [words, line] = steps[step_at];
        if (!step_started) {
            step_started = true;
            step_since = GetTickCount();
            record("step " + line);
        }
        stop_here = false;
        if (run_step(words, line)) {
            ++step_at;
            step_started = false;
            if (stop_here && script_running) {
                end_script("script stopped at: " + line);
            }
            continue;
        }
        if (GetTickCount() - step_since > settings.wait_limit_ms) {
            fail("waited " + std::to_string(settings.wait_limit_ms / 1000) + " s at '" + line
                + "': " + waiting_for(words));
            // Only the waits for the program's own progress hold up the steps after them.
            if (words[0].starts_with("wait-")) {
                end_script("script stopped at: " + line);
            } else {
                ++step_at;
                step_started = false;
                continue;
            }
        }
        break;
    }
    if (script_running && step_at >= steps.size()) {
        end_script("script done");
    }
    ticking = false;
}

HRESULT parse_result(const std::string& text)
{
    if (text == "E_ACCESSDENIED") {
        return E_ACCESSDENIED;
    }
    if (text == "E_FAIL") {
        return E_FAIL;
    }
    return static_cast<HRESULT>(std::stoul(text, nullptr, 0));
}

void load_script()
{
    static bool loaded = false;
    if (loaded) {
        return;
    }
    loaded = true;
    const std::wstring record_path = environment_text(L"SLV_WEBVIEW2_STAND_IN_RECORD");
    if (!record_path.empty()) {
        record_file = CreateFileW(record_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    bool found = false;
    const std::wstring script_path = environment_text(L"SLV_WEBVIEW2_STAND_IN_SCRIPT");
    const std::string text = script_path.empty() ? std::string() : read_file(script_path, found);
    if (!script_path.empty() && !found) {
        fail("no script at " + utf8(script_path));
    }
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.pop_back();
        }
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::vector<std::string> words;
        for (std::size_t w = 0; w < line.size();) {
            const std::size_t space = line.find(' ', w);
            const std::size_t stop = space == std::string::npos ? line.size() : space;
            if (stop > w) {
                words.push_back(line.substr(w, stop - w));
            }
            w = stop + 1;
        }
        const std::string& what = words[0];
        const std::string rest = line.size() > what.size() ? line.substr(what.size() + 1) : std::string();
        if (what == "pages") {
            settings.pages = wide(rest);
        } else if (what == "game") {
            settings.game = wide(rest);
        } else if (what == "environment-fails-at-once") {
            settings.fails_at_once = true;
            settings.failure = parse_result(words.at(1));
        } else if (what == "environment-fails-later") {
            settings.fails_later = true;
            settings.failure = parse_result(words.at(1));
        } else if (what == "controller-waits") {
            settings.controller_waits = true;
        } else if (what == "scripts-complete-late") {
            settings.scripts_late = true;
        } else if (what == "loads-fail") {
            settings.loads_failing = std::stoi(words.at(1));
        } else if (what == "wait-limit") {
            settings.wait_limit_ms = static_cast<DWORD>(std::stoul(words.at(1)) * 1000);
        } else {
            steps.emplace_back(std::move(words), line);
        }
    }
    record("stand-in loaded: " + std::to_string(steps.size()) + " steps");
    hook_import("shell32.dll", "ShellExecuteW", reinterpret_cast<void*>(&shell_execute),
        reinterpret_cast<void**>(&real_shell_execute));
    hook_import("shell32.dll", "ShellExecuteExW", reinterpret_cast<void*>(&shell_execute_ex),
        reinterpret_cast<void**>(&real_shell_execute_ex));
    hook_import("user32.dll", "MessageBoxW", reinterpret_cast<void*>(&message_box),
        reinterpret_cast<void**>(&real_message_box));
    hook_import("kernel32.dll", "CreateToolhelp32Snapshot", reinterpret_cast<void*>(&process_snapshot),
        reinterpret_cast<void**>(&real_snapshot));
}

void start_loop()
{
    if (loop_window != nullptr) {
        return;
    }
    ui_thread = GetCurrentThreadId();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW loop_class{};
    loop_class.cbSize = sizeof loop_class;
    loop_class.lpfnWndProc = loop_proc;
    loop_class.hInstance = instance;
    loop_class.lpszClassName = L"SlvWebView2StandInLoop";
    RegisterClassExW(&loop_class);
    WNDCLASSEXW view_class{};
    view_class.cbSize = sizeof view_class;
    view_class.lpfnWndProc = child_proc;
    view_class.hInstance = instance;
    view_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(DKGRAY_BRUSH));
    view_class.lpszClassName = L"SlvWebView2StandInView";
    RegisterClassExW(&view_class);
    loop_window = CreateWindowExW(
        0, L"SlvWebView2StandInLoop", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    script_running = true;
    SetTimer(loop_window, tick_timer, 20, nullptr);
}

} // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version)
{
    load_script();
    record("call GetAvailableCoreWebView2BrowserVersionString " + text_of(browser_folder));
    return give(L"120.0.2210.91", version);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CompareBrowserVersions(PCWSTR first, PCWSTR second, int* result)
{
    if (first == nullptr || second == nullptr || result == nullptr) {
        return E_INVALIDARG;
    }
    // Dotted numbers, compared part by part.
    const wchar_t* a = first;
    const wchar_t* b = second;
    *result = 0;
    while ((*a != L'\0' || *b != L'\0') && *result == 0) {
        wchar_t* next_a = nullptr;
        wchar_t* next_b = nullptr;
        const unsigned long x = std::wcstoul(a, &next_a, 10);
        const unsigned long y = std::wcstoul(b, &next_b, 10);
        *result = x < y ? -1 : x > y ? 1 : 0;
        a = *next_a == L'.' ? next_a + 1 : next_a;
        b = *next_b == L'.' ? next_b + 1 : next_b;
        if (next_a == a && next_b == b && *a != L'\0' && *b != L'\0') {
            return E_INVALIDARG;
        }
    }
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)
{
    load_script();
    start_loop();
    record("call CreateCoreWebView2EnvironmentWithOptions browser folder " + text_of(browser_folder)
        + ", user data " + text_of(user_data_folder) + (options != nullptr ? ", with options" : ""));
    if (handler == nullptr) {
        return E_POINTER;
    }
    if (settings.fails_at_once) {
        record("event CreateCoreWebView2EnvironmentWithOptions returns " + hex(settings.failure));
        return settings.failure;
    }
    Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
    post([done] {
        inside.push_back("CreateCoreWebView2EnvironmentCompleted");
        if (settings.fails_later) {
            record("event CreateCoreWebView2Environment completed " + hex(settings.failure));
            done->Invoke(settings.failure, nullptr);
        } else {
            auto environment = make<Environment>();
            record("event CreateCoreWebView2Environment completed S_OK");
            done->Invoke(S_OK, environment.get());
        }
        inside.pop_back();
    });
    return S_OK;
}
