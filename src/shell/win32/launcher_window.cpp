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
#include <optional>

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
    int scripts_waiting = 0; // bridge scripts whose addition has not completed yet
    std::optional<UINT64> page_navigation; // the latest navigation to the page's own document
    int pages_lost = 0; // failed loads and lost renderers since the page last loaded
    bool cover_on_restore = false; // the display changed while the window was minimised

    Impl(CommandDispatcher& d, WindowOptions o)
        : dispatcher(d)
        , options(std::move(o))
    {
    }

    void start_web_view();
    HRESULT on_controller(HRESULT result, ICoreWebView2Controller* made);
    void configure_settings();
    void subscribe();
    void add_bridge_scripts();
    void navigate_to_page();
    void page_lost(std::string_view why);
    PageHost page_host();
    void close_request();
    void fail_web_view(std::string_view what, HRESULT result);
    void fail_with(std::string text);
};

namespace {

LauncherWindow::Impl* the_window = nullptr;

std::atomic<bool> toolkit_ready{false};
CreateWebView2Environment environment_factory = nullptr;

RECT monitor_area(HMONITOR monitor)
{
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (monitor != nullptr && GetMonitorInfoW(monitor, &info) != FALSE) {
        return info.rcMonitor;
    }
    return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

// The monitor the window opens on, which is the one the system would place it on.
RECT monitor_area(HWND window)
{
    return monitor_area(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY));
}

void cover(HWND window, const RECT& area)
{
    SetWindowPos(window, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
        SWP_NOZORDER | SWP_NOACTIVATE);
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
                if (self->cover_on_restore) {
                    self->cover_on_restore = false;
                    cover(window, monitor_area(window));
                }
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
        // Moving to a monitor of another scale: the system suggests a rectangle on it; the window
        // covers that monitor rather than keeping its old monitor's size.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        cover(window,
            suggested != nullptr ? monitor_area(MonitorFromRect(suggested, MONITOR_DEFAULTTONEAREST))
                                 : monitor_area(window));
        return 0;
    }
    case WM_DISPLAYCHANGE:
        // A new resolution (games change it, and change it back): cover the monitor as it is now.
        if (IsIconic(window) != FALSE) {
            if (self != nullptr) {
                self->cover_on_restore = true;
            }
        } else {
            cover(window, monitor_area(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST)));
        }
        return 0;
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
    fail_with(std::string(what) + ": " + describe_hresult(result));
}

// Ends the window; the loop then ends and the text is shown. The first failure is the one told.
void LauncherWindow::Impl::fail_with(std::string text)
{
    if (!failure.empty()) {
        return;
    }
    failure = std::move(text);
    if (window != nullptr && open) {
        DestroyWindow(window);
    }
}

void LauncherWindow::Impl::start_web_view()
{
    const std::wstring profile = user_data_folder();
    const HRESULT started = with_callback(
        EnvironmentDone::from([this](HRESULT result, ICoreWebView2Environment* made) -> HRESULT {
            if (!open) {
                return S_OK; // closed meanwhile
            }
            if (FAILED(result) || made == nullptr) {
                fail_web_view("The web view could not start", FAILED(result) ? result : E_FAIL);
                return S_OK;
            }
            environment = made;
            environment->AddRef();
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
    // The player closed the window while the web view was being made, which WebView2 reports
    // as E_ABORT: no failure to tell.
    if (!open) {
        if (made != nullptr) {
            made->Close();
        }
        return S_OK;
    }
    if (FAILED(result) || made == nullptr) {
        fail_web_view("The web view could not be created", FAILED(result) ? result : E_FAIL);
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
    ICoreWebView2Controller2* controller2 = nullptr;
    if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(&controller2)))
        && controller2 != nullptr) {
        // The page's own near-black until its first paint, rather than a white flash.
        controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 6, 6, 7});
        controller2->Release();
    }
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
    controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    add_bridge_scripts();
    return S_OK;
}

// The bridge is in a document only when its scripts were added before the document started,
// and adding completes later: the page is opened once both have completed.
void LauncherWindow::Impl::add_bridge_scripts()
{
    static const std::wstring page_script = wide(bridge_page_script);
    static const std::wstring relay_script = wide(bridge_relay_script);
    scripts_waiting = 2;
    for (const std::wstring* script : {&relay_script, &page_script}) {
        const HRESULT asked = with_callback(ScriptAdded::from([this](HRESULT added, LPCWSTR) -> HRESULT {
            if (!open) {
                return S_OK;
            }
            if (FAILED(added)) {
                fail_web_view("The launcher's page could not be prepared", added);
            } else if (--scripts_waiting == 0) {
                navigate_to_page();
            }
            return S_OK;
        }),
            [&](auto* callback) { return view->AddScriptToExecuteOnDocumentCreated(script->c_str(), callback); });
        if (FAILED(asked)) {
            fail_web_view("The launcher's page could not be prepared", asked);
            return;
        }
    }
}

void LauncherWindow::Impl::navigate_to_page()
{
    const std::wstring start = wide(std::string(app_origin) + "/" + std::string(start_page));
    if (const HRESULT asked = view->Navigate(start.c_str()); FAILED(asked)) {
        fail_web_view("The launcher's page could not be opened", asked);
    }
}

// The page failed to load or its renderer went: opened again, a few times, then told.
void LauncherWindow::Impl::page_lost(std::string_view why)
{
    constexpr int tries = 3;
    if (++pages_lost > tries) {
        fail_with("The launcher's page could not be shown (" + std::string(why) + "). Start the launcher again.");
        return;
    }
    navigate_to_page();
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
    // Off: the page is the launcher's own, and a failed load is opened again (page_lost).
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    ICoreWebView2Settings3* settings3 = nullptr;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(&settings3)))) {
        // F5, Ctrl+R, Ctrl+F, Ctrl+P and the like: the page is the whole program.
        settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        settings3->Release();
    }
    ICoreWebView2Settings4* settings4 = nullptr;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings4, reinterpret_cast<void**>(&settings4)))) {
        // The name field is the game's account name: nothing to suggest or to save.
        settings4->put_IsGeneralAutofillEnabled(FALSE);
        settings4->put_IsPasswordAutosaveEnabled(FALSE);
        settings4->Release();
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

    // Only the page's own document, in the top frame and in any frame. A cancelled navigation
    // (a link dropped on the window, a page trying to leave) starts no document, so the page's
    // channel keeps sending to the one there is.
    with_callback(NavigationHandler::from([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        wchar_t* raw_uri = nullptr;
        args->get_Uri(&raw_uri);
        if (!allows_navigation(NavigationKind::in_frame, app_origin, take_string(raw_uri))) {
            args->put_Cancel(TRUE);
            return S_OK;
        }
        UINT64 id = 0;
        page_navigation = SUCCEEDED(args->get_NavigationId(&id)) ? std::optional<UINT64>(id) : std::nullopt;
        // A new document: events wait until its bridge says it is listening.
        channel->page_started();
        return S_OK;
    }),
        [&](auto* callback) { return view->add_NavigationStarting(callback, &token); });
    with_callback(NavigationHandler::from([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
        wchar_t* raw_uri = nullptr;
        args->get_Uri(&raw_uri);
        if (!allows_navigation(NavigationKind::in_frame, app_origin, take_string(raw_uri))) {
            args->put_Cancel(TRUE);
        }
        return S_OK;
    }),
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
                          UINT64 id = 0;
                          if (page_navigation && SUCCEEDED(args->get_NavigationId(&id)) && id != *page_navigation) {
                              return S_OK; // one that was cancelled, not the page's
                          }
                          BOOL success = FALSE;
                          args->get_IsSuccess(&success);
                          if (success != FALSE) {
                              pages_lost = 0;
                              if (options.on_page_loaded) {
                                  options.on_page_loaded();
                              }
                              return S_OK;
                          }
                          COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
                          args->get_WebErrorStatus(&status);
                          if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) {
                              return S_OK; // replaced by a newer navigation
                          }
                          page_lost("load error " + std::to_string(static_cast<int>(status)));
                          return S_OK;
                      }),
        [&](auto* callback) { return view->add_NavigationCompleted(callback, &token); });

    // A renderer that ended or hangs takes the page with it: it is opened again. Without its
    // browser process the web view is gone for good: the launcher says so and ends. The runtime
    // restarts its other processes itself.
    with_callback(ProcessFailedHandler::from([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
        args->get_ProcessFailedKind(&kind);
        switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            fail_with("The web view that shows the launcher's page stopped working. Start the launcher again.");
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            page_lost("its renderer stopped");
            break;
        default:
            break;
        }
        return S_OK;
    }),
        [&](auto* callback) { return view->add_ProcessFailed(callback, &token); });

    // The page needs no camera, microphone, location or notifications: nothing to ask the player.
    with_callback(PermissionHandler::from([](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
        args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
        return S_OK;
    }),
        [&](auto* callback) { return view->add_PermissionRequested(callback, &token); });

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
        // Handled on the next turn of the loop, outside WebView2's event: a command may open a
        // link, whose handler can show its own window, and that must not happen inside it.
        post_to_ui([this, text = take_string(raw_text)] {
            if (open) {
                handle_page_message(text, page_host());
            }
        });
        return S_OK;
    }),
        [&](auto* callback) { return view->add_WebMessageReceived(callback, &token); });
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
    // A window destroyed on the way here leaves WM_QUIT in the queue, which would end the box's
    // own loop before the player could read it.
    MSG quit{};
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE) {
    }
    MessageBoxW(nullptr, wide(text).c_str(), wide(window_title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void show_running_launcher(const std::filesystem::path&)
{
    // The window is found by its class, in this session only.
    HWND running = FindWindowW(window_class_name, nullptr);
    if (running == nullptr) {
        return;
    }
    if (IsIconic(running) != FALSE) {
        ShowWindow(running, SW_RESTORE);
    }
    // The player just started this process, so it may hand the foreground to the other.
    SetForegroundWindow(running);
}

Result<void> init_window_toolkit()
{
    // Sharp text on every monitor, whatever its scale; the manifest asks for the same. Looked
    // up rather than imported: Windows 10 before 1703 lacks it and would not start the program.
    using SetAwareness = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll"); user32 != nullptr) {
        if (auto set_awareness = reinterpret_cast<SetAwareness>(
                reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
            set_awareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        }
    }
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
        the_window = nullptr;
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
