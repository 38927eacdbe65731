#include "shell/gtk/launcher_window.h"

#include <gdk/gdkx.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>

#include "shell/gtk/bridge_scripts.h"
#include "shell/content_security_policy.h"
#include "shell/gtk/gl_probe.h"
#include "shell/page_channel.h"
#include "shell/page_requests.h"
#include "shell/ui_thread.h"
#include "shell/window_icon.h"

namespace slv {

namespace {

constexpr const char* app_scheme = "slv";
constexpr const char* program_name = "solvane-roleplay-launcher";
// The socket in the data folder at which the running launcher hears a second start. Only the
// launcher holding the data folder's lock listens, so one left by a killed launcher is stale.
constexpr const char* handover_socket_name = "launcher.sock";

// What the display's GL runs on, found once before the toolkit starts.
GlRenderer display_gl = GlRenderer::hardware;

// What the page scheme needs; owned by the web context, which may outlive the window.
struct PageServer {
    std::span<const EmbeddedAsset> assets;
    std::string content_security_policy;
};

void serve_page_file(WebKitURISchemeRequest* request, gpointer data)
{
    const auto* server = static_cast<const PageServer*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    PageResponse page = page_resource_response(
        server->assets, server->content_security_policy, app_origin, uri != nullptr ? uri : "");
    if (page.status != 200) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(page.body.size());
    auto* content = new std::string(std::move(page.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        content->data(), content->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, content);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), page.reason.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The hosts the page loads from, for accepting the development stack's certificate.
std::set<std::string> page_hosts(const PageSettings& page)
{
    std::set<std::string> hosts;
    for (const std::string* url : {&page.website_url, &page.background_url, &page.video_url,
             &page.gallery_base_url, &page.icon_font_css_url, &page.web_font_css_url}) {
        GUri* parsed = g_uri_parse(url->c_str(), G_URI_FLAGS_NONE, nullptr);
        if (parsed != nullptr) {
            if (const char* host = g_uri_get_host(parsed); host != nullptr && *host != '\0') {
                hosts.insert(host);
            }
            g_uri_unref(parsed);
        }
    }
    return hosts;
}

// Delivers one message text to the page through the isolated world's relay.
void send_to_page(WebKitWebView* view, const std::string& text, std::function<void()> handled)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(text.c_str()));
    GVariant* arguments = g_variant_builder_end(&builder);

    GAsyncReadyCallback done = nullptr;
    gpointer data = nullptr;
    if (handled) {
        data = new std::function<void()>(std::move(handled));
        done = [](GObject* source, GAsyncResult* result, gpointer user_data) {
            std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(user_data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) {
                g_object_unref(value);
            }
            g_clear_error(&error);
            (*then)();
        };
    }
    webkit_web_view_call_async_javascript_function(
        view, bridge_deliver_call, -1, arguments, bridge_world_name, nullptr, nullptr, done, data);
}

} // namespace

struct LauncherWindow::Impl {
    CommandDispatcher& dispatcher;
    WindowOptions options;
    std::shared_ptr<PageChannel> channel = std::make_shared<PageChannel>();
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content_manager = nullptr;
    GSocketService* handover = nullptr; // where a second start asks for this window
    bool open = false;
    bool running = false;
    // Tasks posted to the window's thread check this before touching the window.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);

    Impl(CommandDispatcher& d, WindowOptions o)
        : dispatcher(d)
        , options(std::move(o))
    {
    }

    void handle_page_message(const std::string& text);
    void on_destroyed();
    PageHost page_host();
};

namespace {

gboolean on_delete_event(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data)
{
    auto* impl = static_cast<LauncherWindow::Impl*>(data);
    if (impl->options.on_close_request) {
        impl->options.on_close_request();
    }
    return FALSE; // never veto: the window closes
}

void on_destroy(GtkWidget* /*widget*/, gpointer data)
{
    static_cast<LauncherWindow::Impl*>(data)->on_destroyed();
}

// The player cannot maximise the window; full screen is the only large state.
gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer /*data*/)
{
    const auto state = event->new_window_state;
    if ((state & GDK_WINDOW_STATE_MAXIMIZED) != 0 && (state & GDK_WINDOW_STATE_FULLSCREEN) == 0) {
        gtk_window_unmaximize(GTK_WINDOW(widget));
    }
    return FALSE;
}

// Covers the monitor the window is on when no window manager does it on request (a bare X
// server, as on a kiosk or a test screen). A window manager that knows full screen does it itself.
void cover_monitor_without_window_manager(GtkWindow* window)
{
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDisplay* display = gdk_display_get_default();
    if (gdk_window == nullptr || display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return;
    }
    GdkScreen* screen = gtk_window_get_screen(window);
    if (gdk_x11_screen_supports_net_wm_hint(
            screen, gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"))) {
        return;
    }
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
    if (monitor == nullptr) {
        return;
    }
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_move(window, area.x, area.y);
    gtk_window_resize(window, area.width, area.height);
}

void on_realize(GtkWidget* widget, gpointer /*data*/)
{
    // Window managers that honour these hints offer no maximise command.
    gdk_window_set_functions(gtk_widget_get_window(widget),
        static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_RESIZE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
}

// F5 and Ctrl+R would reload the page; the page is the whole program.
gboolean on_key_press(GtkWidget* /*widget*/, GdkEventKey* event, gpointer /*data*/)
{
    const bool control = (event->state & GDK_CONTROL_MASK) != 0;
    switch (event->keyval) {
    case GDK_KEY_F5:
        return TRUE;
    case GDK_KEY_r:
    case GDK_KEY_R:
        return control ? TRUE : FALSE;
    default:
        return FALSE;
    }
}

gboolean on_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* /*menu*/, GdkEvent* /*event*/,
    WebKitHitTestResult* /*hit*/, gpointer /*data*/)
{
    return TRUE;
}

// Only the page's own document may be shown, in the top frame and in any frame.
gboolean on_decide_policy(
    WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer /*data*/)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
        && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const NavigationKind kind = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
        ? NavigationKind::in_frame
        : NavigationKind::new_window;
    if (uri != nullptr && allows_navigation(kind, app_origin, uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// window.open and target=_blank never make a second view.
GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/, gpointer /*data*/)
{
    return nullptr;
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data)
{
    auto* impl = static_cast<LauncherWindow::Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        impl->channel->page_started();
    } else if (event == WEBKIT_LOAD_FINISHED && impl->options.on_page_loaded) {
        impl->options.on_page_loaded();
    }
}

void on_script_message(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result, gpointer data)
{
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) {
        return;
    }
    gchar* raw = jsc_value_to_string(value);
    if (raw == nullptr) {
        return;
    }
    std::string text(raw);
    g_free(raw);
    static_cast<LauncherWindow::Impl*>(data)->handle_page_message(text);
}

} // namespace

void LauncherWindow::Impl::on_destroyed()
{
    if (!open) {
        return;
    }
    open = false;
    channel->detach();
    view = nullptr;
    window = nullptr;
    if (running) {
        running = false;
        gtk_main_quit();
    }
}

PageHost LauncherWindow::Impl::page_host()
{
    PageHost host = page_host_over(dispatcher, channel);
    host.open_link = [](const std::string& url) -> Result<void> {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            return {};
        }
        std::string text = error != nullptr ? error->message : "cannot open link";
        g_clear_error(&error);
        return fail(std::move(text));
    };
    host.minimize = [this] {
        if (window != nullptr) {
            gtk_window_iconify(GTK_WINDOW(window));
        }
    };
    // Through the same close request as the system's close command, once the reply is out.
    host.close = [this] {
        post_to_ui([this, alive = std::weak_ptr<int>(lifetime)] {
            if (!alive.expired() && open) {
                gtk_window_close(GTK_WINDOW(window));
            }
        });
    };
    return host;
}

void LauncherWindow::Impl::handle_page_message(const std::string& text)
{
    static_assert(
        max_page_message_size == 65536, "the page's bridge script refuses calls above the same size");
    slv::handle_page_message(text, page_host());
}

void report_start_failure(std::string_view text)
{
    std::cerr << text << std::endl;
}

Result<void> init_window_toolkit()
{
    g_set_prgname(program_name);
    g_set_application_name(std::string(window_title).c_str());
    // Where GL draws on the processor (a software rasteriser, on machines without a usable GPU
    // driver) or cannot draw at all, the toolkit must not use it either: the web view then
    // hands each frame of the page to the window through GL, and with a software rasteriser
    // that copy of the whole window costs more than drawing the page itself. The toolkit reads
    // this when it opens the display; a setting the player made stays.
    display_gl = probe_display_gl();
    if (display_gl != GlRenderer::hardware) {
        g_setenv("GDK_GL", "disable", FALSE);
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(
            std::string("cannot open display") + (display != nullptr ? std::string(": ") + display : ""));
    }
    return {};
}

namespace {

// Any connection is a second start: the window comes to the front, with a current timestamp so
// that the window manager's focus-stealing prevention lets it.
gboolean on_handover(GSocketService*, GSocketConnection*, GObject*, gpointer data)
{
    auto* self = static_cast<LauncherWindow::Impl*>(data);
    if (self->window != nullptr && self->open) {
        GtkWindow* window = GTK_WINDOW(self->window);
        GdkWindow* surface = gtk_widget_get_window(self->window);
        gtk_window_deiconify(window);
        if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
            gtk_window_present_with_time(window, gdk_x11_get_server_time(surface));
        } else {
            gtk_window_present(window);
        }
    }
    return TRUE;
}

GSocketService* listen_for_handover(const std::filesystem::path& data_dir, LauncherWindow::Impl* self)
{
    if (data_dir.empty()) {
        return nullptr;
    }
    const std::filesystem::path path = data_dir / handover_socket_name;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    GSocketAddress* address = g_unix_socket_address_new(path.c_str());
    GSocketService* service = g_socket_service_new();
    const gboolean listening
        = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
            G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
    g_object_unref(address);
    if (!listening) {
        g_object_unref(service);
        return nullptr;
    }
    g_signal_connect(service, "incoming", G_CALLBACK(on_handover), self);
    g_socket_service_start(service);
    return service;
}

} // namespace

void show_running_launcher(const std::filesystem::path& data_dir)
{
    GSocketAddress* address = g_unix_socket_address_new((data_dir / handover_socket_name).c_str());
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, 5);
    if (GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr)) {
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        g_object_unref(connection);
    }
    g_object_unref(client);
    g_object_unref(address);
}

Result<std::unique_ptr<LauncherWindow>> LauncherWindow::create(
    CommandDispatcher& dispatcher, WindowOptions options)
{
    if (gdk_display_get_default() == nullptr) {
        return fail("the window toolkit has no display");
    }
    auto impl = std::make_unique<Impl>(dispatcher, std::move(options));
    Impl& self = *impl;

    auto* server = new PageServer{self.options.assets, {}};
    if (const auto index = find_page_file(self.options.assets, start_page)) {
        server->content_security_policy = build_content_security_policy(self.options.page, index->content);
    } else {
        server->content_security_policy = build_content_security_policy(self.options.page, "");
    }

    self.context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(self.context, app_scheme, serve_page_file, server,
        [](gpointer p) { delete static_cast<PageServer*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(self.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
    if (!self.options.tls_certificate_file.empty()) {
        // Only the development stack's own certificate, only for the page's hosts.
        GTlsCertificate* certificate
            = g_tls_certificate_new_from_file(self.options.tls_certificate_file.c_str(), nullptr);
        if (certificate != nullptr) {
            for (const auto& host : page_hosts(self.options.page)) {
                webkit_web_context_allow_tls_certificate_for_host(self.context, certificate, host.c_str());
            }
            g_object_unref(certificate);
        }
    }

    self.content_manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_in_world(
        self.content_manager, bridge_handler_name, bridge_world_name);
    const std::string signal = std::string("script-message-received::") + bridge_handler_name;
    g_signal_connect(self.content_manager, signal.c_str(), G_CALLBACK(on_script_message), &self);
    WebKitUserScript* relay
        = webkit_user_script_new_for_world(bridge_relay_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world_name, nullptr, nullptr);
    webkit_user_content_manager_add_script(self.content_manager, relay);
    webkit_user_script_unref(relay);
    WebKitUserScript* api = webkit_user_script_new(bridge_page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(self.content_manager, api);
    webkit_user_script_unref(api);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // On a GPU, compositing moves the page's glows and strip without redrawing what lies under
    // them. On a software rasteriser it costs more than it saves (measured: about 1.4 times the
    // processor time at rest) and about 30 MB more in the web process; where no GL context can
    // be made it would paint nothing at all. The page is then drawn without it.
    webkit_settings_set_hardware_acceleration_policy(settings,
        display_gl == GlRenderer::hardware ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                           : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    self.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self.context,
        "user-content-manager", self.content_manager, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(self.view, "decide-policy", G_CALLBACK(on_decide_policy), &self);
    g_signal_connect(self.view, "create", G_CALLBACK(on_create), &self);
    g_signal_connect(self.view, "context-menu", G_CALLBACK(on_context_menu), &self);
    g_signal_connect(self.view, "load-changed", G_CALLBACK(on_load_changed), &self);

    self.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(self.window);
    gtk_widget_set_name(self.window, std::string(window_label).c_str());
    gtk_window_set_role(window, std::string(window_label).c_str());
    gtk_window_set_title(window, std::string(window_title).c_str());
    gtk_window_set_default_size(window, window_default_width, window_default_height);
    gtk_window_set_decorated(window, FALSE);
    // Kept resizable for the toolkit: GTK and window managers refuse full screen otherwise.
    // Without a frame and in full screen the player has no way to resize it.
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, FALSE);
    gtk_window_set_focus_on_map(window, TRUE);
    const auto icon = window_icon_rgba();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size,
        window_icon_size, window_icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);

    g_signal_connect(self.window, "delete-event", G_CALLBACK(on_delete_event), &self);
    g_signal_connect(self.window, "destroy", G_CALLBACK(on_destroy), &self);
    g_signal_connect(self.window, "window-state-event", G_CALLBACK(on_window_state), &self);
    g_signal_connect(self.window, "realize", G_CALLBACK(on_realize), &self);
    g_signal_connect(self.window, "key-press-event", G_CALLBACK(on_key_press), &self);

    gtk_container_add(GTK_CONTAINER(self.window), GTK_WIDGET(self.view));
    self.channel->attach([view = self.view](const std::string& text, std::function<void()> handled) {
        send_to_page(view, text, std::move(handled));
    });
    self.open = true;
    gtk_window_fullscreen(window);
    gtk_widget_show_all(self.window);
    cover_monitor_without_window_manager(window);
    gtk_window_present(window);
    gtk_widget_grab_focus(GTK_WIDGET(self.view));

    self.handover = listen_for_handover(self.options.data_dir, &self);

    const std::string start = std::string(app_origin) + "/" + std::string(start_page);
    webkit_web_view_load_uri(self.view, start.c_str());
    return std::unique_ptr<LauncherWindow>(new LauncherWindow(std::move(impl)));
}

LauncherWindow::LauncherWindow(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

LauncherWindow::~LauncherWindow()
{
    Impl& self = *m_impl;
    // No callback may reach this object once it is gone.
    if (self.handover != nullptr) {
        g_socket_service_stop(self.handover);
        g_socket_listener_close(G_SOCKET_LISTENER(self.handover));
        g_signal_handlers_disconnect_by_data(self.handover, &self);
        g_object_unref(self.handover);
    }
    g_signal_handlers_disconnect_by_data(self.content_manager, &self);
    if (self.view != nullptr) {
        g_signal_handlers_disconnect_by_data(self.view, &self);
    }
    if (self.window != nullptr) {
        g_signal_handlers_disconnect_by_data(self.window, &self);
        gtk_widget_destroy(self.window);
    }
    self.channel->detach();
    g_object_unref(self.content_manager);
    g_object_unref(self.context);
}

std::shared_ptr<EventSink> LauncherWindow::events() const
{
    return m_impl->channel;
}

void LauncherWindow::run()
{
    if (!m_impl->open) {
        return;
    }
    m_impl->running = true;
    gtk_main();
}

bool LauncherWindow::is_open() const
{
    return m_impl->open;
}

GtkWindow* gtk_window_of(const LauncherWindow& window)
{
    return window.impl().window != nullptr ? GTK_WINDOW(window.impl().window) : nullptr;
}

WebKitWebView* web_view_of(const LauncherWindow& window)
{
    return window.impl().view;
}

} // namespace slv
