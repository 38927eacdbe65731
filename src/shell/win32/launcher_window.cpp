// The launcher's window on Windows: a borderless full-screen Win32 window holding a WebView2
// controller. The page is served from memory under https://launcher.example/ (a reserved name
// that can never reach the network); what is served, routed and allowed comes from the shared
// shell, and this file only translates WebView2's callbacks into those calls.
#include "shell/launcher_window.h"

#include <windows.h>

#include <shellapi.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "WebView2.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/win32/win32_util.h"
#include "shell/bridge_script.h"
#include "shell/content_security_policy.h"
#include "shell/page_channel.h"
#include "shell/page_requests.h"
#include "shell/ui_thread.h"
#include "shell/win32/ui_thread_win32.h"
#include "shell/win32/webview2_callbacks.h"
#include "shell/win32/webview2_loader.h"

namespace slv {

namespace {

constexpr std::string_view app_origin = "https://launcher.example";
constexpr const wchar_t* window_class_name = L"SolvaneRoleplayLauncher";
constexpr int icon_resource = 1;

// Passes messages between the shared page script's document events and WebView2's channel.
// Only the top document's messages reach native code (no FrameCreated subscription).
constexpr const char* bridge_relay_script = R"JS((() => {
  'use strict';
  const view = window.chrome && window.chrome.webview;
  if (!view || window.top !== window) return;
  document.addEventListener('slv-bridge-out', (event) => {
    if (typeof event.detail === 'string') view.postMessage(event.detail);
  });
  view.addEventListener('message', (event) => {
    document.dispatchEvent(new CustomEvent('slv-bridge-in', { detail: JSON.stringify(event.data) }));
  });
})();)JS";

std::wstring wide(std::string_view text)
{
    return platform::win32::to_wide(text);
}

// Takes a string that WebView2 allocated and frees it.
std::string take_string(wchar_t* text)
{
    if (text == nullptr) {
        return {};
    }
    std::string result = platform::win32::to_utf8(text);
    CoTaskMemFree(text);
    return result;
}

// The profile lives under the player's local application data: the folder beside the program
// may not be writable, and a WebView2 folder there would be left behind by the uninstaller.
std::wstring user_data_folder()
{
    const auto base = platform::local_app_data_dir();
    if (!base) {
        return {};
    }
    return (*base / L"SolvaneRoleplayLauncher" / L"WebView2").wstring();
}

} // namespace

struct LauncherWindow::Impl {
    CommandDispatcher& dispatcher;
    WindowOptions options;
    CreateWebView2Environment create_environment = nullptr;
    std::shared_ptr<PageChannel> channel = std::make_shared<PageChannel>();
    std::string content_security_policy;
    HWND window = nullptr;
    ICoreWebView2Environment* environment = nullptr;
    ICoreWebView2Controller* controller = nullptr;
    ICoreWebView2* view = nullptr;
    bool open = false;
    std::string failure; // why the web view could not be made, shown once the loop ends

    Impl(CommandDispatcher& d, WindowOptions o)
        : dispatcher(d)
        , options(std::move(o))
    {
    }

    void start_web_view();
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* made);
    void configure_settings();
    void subscribe();
    PageHost page_host();
    void close_request();
    void fail_web_view(std::string_view what, HRESULT result);
};

namespace {

LauncherWindow::Impl* the_window = nullptr;

std::atomic<bool> toolkit_ready{false};
CreateWebView2Environment environment_factory = nullptr;

// Covers the monitor the window opens on, which is the one the system would place it on.
RECT monitor_area(HWND window)
{
    MONITORINFO info{};
    info.cbSize = sizeof info;
    HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
    if (monitor != nullptr && GetMonitorInfoW(monitor, &info) != FALSE) {
        return info.rcMonitor;
    }
    return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    LauncherWindow::Impl* self = the_window;
    switch (message) {
    case WM_SIZE:
        if (self != nullptr && self->controller != nullptr) {
            if (wparam == SIZE_MINIMIZED) {
                // A hidden web view stops drawing and lowers its timers while minimised.
                self->controller->put_IsVisible(FALSE);
            } else {
                self->controller->put_IsVisible(TRUE);
                RECT bounds{};
                GetClientRect(window, &bounds);
                self->controller->put_Bounds(bounds);
            }
        }
        return 0;
    case WM_MOVE:
        if (self != nullptr && self->controller != nullptr) {
            self->controller->NotifyParentWindowPositionChanged();
        }
        return 0;
    case WM_ACTIVATE: {
        // The system focuses the window itself; the keyboard belongs to the page.
        const LRESULT result = DefWindowProcW(window, message, wparam, lparam);
        if (self != nullptr && self->controller != nullptr && LOWORD(wparam) != WA_INACTIVE) {
            self->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
        return result;
    }
    case WM_SYSCOMMAND:
        // No maximise and no resize: full screen is the only large state.
        if ((wparam & 0xFFF0) == SC_MAXIMIZE || (wparam & 0xFFF0) == SC_SIZE) {
            return 0;
        }
        break;
    case WM_DPICHANGED: {
        // Moved to a monitor of another scale: cover that monitor instead.
        const RECT area = monitor_area(window);
        SetWindowPos(window, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
            SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_CLOSE:
        if (self != nullptr) {
            self->close_request();
        }
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        if (self != nullptr) {
            self->open = false;
            if (self->controller != nullptr) {
                self->controller->Close();
            }
        }
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

void LauncherWindow::Impl::close_request()
{
    if (options.on_close_request) {
        options.on_close_request();
    }
}

void LauncherWindow::Impl::fail_web_view(std::string_view what, HRESULT result)
{
    failure = std::string(what) + ": " + describe_hresult(result);
    if (window != nullptr) {
        DestroyWindow(window);
    }
}

void LauncherWindow::Impl::start_web_view()
{
    const std::wstring profile = user_data_folder();
    const HRESULT started = with_callback(
        EnvironmentDone::from([this](HRESULT result, ICoreWebView2Environment* made) -> HRESULT {
            if (FAILED(result) || made == nullptr) {
                fail_web_view("The web view could not start", FAILED(result) ? result : E_FAIL);
                return S_OK;
            }
            environment = made;
            environment->AddRef();
            if (!open) {
                return S_OK;
            }
            const HRESULT asked = with_callback(
                ControllerDone::from(
                    [this](HRESULT done, ICoreWebView2Controller* controller_made) -> HRESULT {
                        return on_controller(done, controller_made);
                    }),
                [&](auto* callback) { return environment->CreateCoreWebView2Controller(window, callback); });
            if (FAILED(asked)) {
                fail_web_view("The web view could not be created", asked);
            }
            return S_OK;
        }),
        [&](auto* callback) {
            return create_environment(nullptr, profile.empty() ? nullptr : profile.c_str(), nullptr, callback);
        });
    if (FAILED(started)) {
        fail_web_view("The web view could not start", started);
    }
}

HRESULT LauncherWindow::Impl::on_controller(HRESULT result, ICoreWebView2Controller* made)
{
    if (FAILED(result) || made == nullptr) {
        fail_web_view("The web view could not be created", FAILED(result) ? result : E_FAIL);
        return S_OK;
    }
    if (!open) {
        made->Close();
        return S_OK;
    }
    controller = made;
    controller->AddRef();
    controller->get_CoreWebView2(&view);
    if (view == nullptr) {
        fail_web_view("The web view could not be created", E_NOINTERFACE);
        return S_OK;
    }
    RECT bounds{};
    GetClientRect(window, &bounds);
    controller->put_Bounds(bounds);
    configure_settings();
    subscribe();
    channel->attach([this](const std::string& text, std::function<void()> handled) {
        if (view != nullptr) {
            view->PostWebMessageAsJson(wide(text).c_str());
        }
        // WebView2 queues the message; the next progress value may follow on the next turn.
        if (handled) {
            post_to_ui(std::move(handled));
        }
    });
    const std::wstring start = wide(std::string(app_origin) + "/" + std::string(start_page));
    view->Navigate(start.c_str());
    controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    return S_OK;
}

void LauncherWindow::Impl::configure_settings()
{
    ICoreWebView2Settings* settings = nullptr;
    if (FAILED(view->get_Settings(&settings)) || settings == nullptr) {
        return;
    }
    settings->put_AreDefaultContextMenusEnabled(FALSE);
#ifdef NDEBUG
    settings->put_AreDevToolsEnabled(FALSE);
#endif
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    ICoreWebView2Settings3* settings3 = nullptr;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(&settings3)))) {
        // F5, Ctrl+R, Ctrl+F, Ctrl+P and the like: the page is the whole program.
        settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        settings3->Release();
    }
    ICoreWebView2Settings5* settings5 = nullptr;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings5, reinterpret_cast<void**>(&settings5)))) {
        settings5->put_IsPinchZoomEnabled(FALSE);
        settings5->Release();
    }
    ICoreWebView2Settings6* settings6 = nullptr;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings6, reinterpret_cast<void**>(&settings6)))) {
        settings6->put_IsSwipeNavigationEnabled(FALSE);
        settings6->Release();
    }
    settings->Release();
}

void LauncherWindow::Impl::subscribe()
{
    EventRegistrationToken token{};
    const std::wstring filter = wide(std::string(app_origin) + "/*");
    view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    with_callback(ResourceHandler::from(
                      [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                          ICoreWebView2WebResourceRequest* request = nullptr;
                          if (FAILED(args->get_Request(&request)) || request == nullptr) {
                              return S_OK;
                          }
                          wchar_t* raw_uri = nullptr;
                          request->get_Uri(&raw_uri);
                          request->Release();
                          const std::string uri = take_string(raw_uri);
                          PageResponse page
                              = page_resource_response(options.assets, content_security_policy, app_origin, uri);
                          const std::string headers = header_block(page);
                          IStream* stream = SHCreateMemStream(
                              reinterpret_cast<const BYTE*>(page.body.data()), static_cast<UINT>(page.body.size()));
                          ICoreWebView2WebResourceResponse* response = nullptr;
                          if (SUCCEEDED(environment->CreateWebResourceResponse(stream, page.status,
                                  wide(page.reason).c_str(), wide(headers).c_str(), &response))
                              && response != nullptr) {
                              args->put_Response(response);
                              response->Release();
                          }
                          if (stream != nullptr) {
                              stream->Release();
                          }
                          return S_OK;
                      }),
        [&](auto* callback) { return view->add_WebResourceRequested(callback, &token); });

    // Only the page's own document, in the top frame and in any frame.
    auto only_the_page = [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        wchar_t* raw_uri = nullptr;
        args->get_Uri(&raw_uri);
        if (!allows_navigation(NavigationKind::in_frame, app_origin, take_string(raw_uri))) {
            args->put_Cancel(TRUE);
        }
        return S_OK;
    };
    with_callback(NavigationHandler::from(only_the_page),
        [&](auto* callback) { return view->add_NavigationStarting(callback, &token); });
    with_callback(NavigationHandler::from(only_the_page),
        [&](auto* callback) { return view->add_FrameNavigationStarting(callback, &token); });

    // window.open and target=_blank: handled here, so WebView2 makes no window of its own.
    with_callback(NewWindowHandler::from([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
        wchar_t* raw_uri = nullptr;
        args->get_Uri(&raw_uri);
        if (!allows_navigation(NavigationKind::new_window, app_origin, take_string(raw_uri))) {
            args->put_Handled(TRUE);
        }
        return S_OK;
    }),
        [&](auto* callback) { return view->add_NewWindowRequested(callback, &token); });

    with_callback(NavigationDoneHandler::from(
                      [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                          BOOL success = FALSE;
                          args->get_IsSuccess(&success);
                          if (success != FALSE && options.on_page_loaded) {
                              options.on_page_loaded();
                          }
                          return S_OK;
                      }),
        [&](auto* callback) { return view->add_NavigationCompleted(callback, &token); });

    with_callback(MessageHandler::from([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        wchar_t* raw_source = nullptr;
        args->get_Source(&raw_source);
        if (!is_trusted_message_source(app_origin, take_string(raw_source))) {
            return S_OK;
        }
        wchar_t* raw_text = nullptr;
        if (FAILED(args->TryGetWebMessageAsString(&raw_text))) {
            return S_OK;
        }
        handle_page_message(take_string(raw_text), page_host());
        return S_OK;
    }),
        [&](auto* callback) { return view->add_WebMessageReceived(callback, &token); });

    // A new document starts: events wait until its bridge says it is listening.
    with_callback(NavigationHandler::from([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*) -> HRESULT {
        channel->page_started();
        return S_OK;
    }),
        [&](auto* callback) { return view->add_NavigationStarting(callback, &token); });

    const std::wstring page_script = wide(bridge_page_script);
    const std::wstring relay_script = wide(bridge_relay_script);
    for (const std::wstring* script : {&relay_script, &page_script}) {
        with_callback(ScriptAdded::from([](HRESULT, LPCWSTR) -> HRESULT { return S_OK; }),
            [&](auto* callback) { return view->AddScriptToExecuteOnDocumentCreated(script->c_str(), callback); });
    }
}

PageHost LauncherWindow::Impl::page_host()
{
    PageHost host = page_host_over(dispatcher, channel);
    host.open_link = [this](const std::string& url) -> Result<void> {
        const auto opened = reinterpret_cast<INT_PTR>(
            ShellExecuteW(window, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (opened > 32) {
            return {};
        }
        return fail(platform::last_os_error_text());
    };
    host.minimize = [this] { ShowWindow(window, SW_MINIMIZE); };
    // Through the same close request as the system's close command, once the reply is out.
    host.close = [this] { PostMessageW(window, WM_CLOSE, 0, 0); };
    return host;
}

void report_start_failure(std::string_view text)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    MessageBoxW(nullptr, wide(text).c_str(), wide(window_title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

Result<void> init_window_toolkit()
{
    // Sharp text on every monitor, whatever its scale; the manifest asks for the same.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) {
        return fail("COM: " + describe_hresult(com));
    }
    auto loaded = load_webview2();
    if (!loaded) {
        return fail(loaded.error());
    }
    environment_factory = *loaded;
    toolkit_ready = true;
    return {};
}

Result<std::unique_ptr<LauncherWindow>> LauncherWindow::create(CommandDispatcher& dispatcher, WindowOptions options)
{
    if (!toolkit_ready) {
        return fail("the web view was not readied");
    }
    auto impl = std::make_unique<Impl>(dispatcher, std::move(options));
    Impl& self = *impl;
    self.create_environment = environment_factory;
    const auto index = find_page_file(self.options.assets, start_page);
    self.content_security_policy = build_content_security_policy(self.options.page, index ? index->content : "");

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    window_class.lpszClassName = window_class_name;
    window_class.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(icon_resource), IMAGE_ICON,
        GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(icon_resource), IMAGE_ICON,
        GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return fail("window class: " + platform::last_os_error_text());
    }

    // Created as an ordinary window, so that the system places it (on the monitor the player
    // started it from), then turned into a popup covering that monitor. A popup has no frame or
    // title bar; with a minimise box and a system menu it still takes the taskbar's minimise
    // and Alt+F4, and without a thick frame or maximise box it cannot be resized or maximised.
    const DWORD style = WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU | WS_CLIPCHILDREN;
    the_window = &self;
    self.open = true;
    self.window = CreateWindowExW(WS_EX_APPWINDOW, window_class_name, wide(window_title).c_str(),
        WS_OVERLAPPED | WS_MINIMIZEBOX | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT, window_default_width,
        window_default_height, nullptr, nullptr, instance, nullptr);
    if (self.window == nullptr) {
        the_window = nullptr;
        return fail("window: " + platform::last_os_error_text());
    }
    SetWindowLongPtrW(self.window, GWL_STYLE, static_cast<LONG_PTR>(style));
    const RECT area = monitor_area(self.window);
    SetWindowPos(self.window, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
        SWP_FRAMECHANGED);
    start_ui_queue();
    ShowWindow(self.window, SW_SHOW);
    SetForegroundWindow(self.window);
    SetFocus(self.window);
    if (self.window != nullptr && self.open) {
        self.start_web_view();
    }
    if (!self.failure.empty()) {
        return fail(self.failure);
    }
    return std::unique_ptr<LauncherWindow>(new LauncherWindow(std::move(impl)));
}

LauncherWindow::LauncherWindow(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

LauncherWindow::~LauncherWindow()
{
    Impl& self = *m_impl;
    self.channel->detach();
    if (self.window != nullptr && self.open) {
        DestroyWindow(self.window);
    }
    for (IUnknown* object : {static_cast<IUnknown*>(self.view), static_cast<IUnknown*>(self.controller),
             static_cast<IUnknown*>(self.environment)}) {
        if (object != nullptr) {
            object->Release();
        }
    }
    the_window = nullptr;
}

std::shared_ptr<EventSink> LauncherWindow::events() const
{
    return m_impl->channel;
}

void LauncherWindow::run()
{
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    m_impl->channel->detach();
    stop_ui_queue();
    if (!m_impl->failure.empty()) {
        report_start_failure(m_impl->failure);
        std::_Exit(EXIT_FAILURE);
    }
}

bool LauncherWindow::is_open() const
{
    return m_impl->open;
}

} // namespace slv
