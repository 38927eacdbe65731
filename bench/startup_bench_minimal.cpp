// The least a WebKitGTK program needs to show the launcher's packed page the same way: a
// 1400 x 800 full-screen window, a web view, the page served from memory under a custom
// scheme. Reports the page's load event on standard output and ends there, for startup_bench.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/embedded_assets.h"

namespace {

// Answers one request for a page file. Leading slashes are stripped before the lookup, so
// "/index.html" is compared as "index.html"; a path that matches no asset ends in a "Not found"
// error.
void serve(WebKitURISchemeRequest* request, gpointer)
{
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path[0] == '/') {
        path.erase(0, 1);
    }
    for (const auto& asset : slv::launcher_page_assets()) {
        if (asset.path != path) {
            continue;
        }
        // The stream frees this buffer with g_free, so it has to come from g_malloc. uncompress
        // takes size as the buffer's capacity and sets it to the bytes written, which then serves
        // as the length of both stream and response.
        auto* data = static_cast<Bytef*>(g_malloc(asset.size));
        uLongf size = static_cast<uLongf>(asset.size);
        uncompress(data, &size, asset.compressed.data(), static_cast<uLong>(asset.compressed.size()));
        GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_content_type(response, std::string(asset.content_type).c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        // The request and the response hold references of their own, so only the local ones are
        // dropped here.
        g_object_unref(response);
        g_object_unref(stream);
        return;
    }
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

} // namespace

int main()
{
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("no display\n", stderr);
        return 1;
    }
    WebKitWebContext* context = webkit_web_context_new();
    // The scheme belongs to this context, so it is registered before the view made with the same
    // context loads anything.
    webkit_web_context_register_uri_scheme(context, "slv", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "slv");
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
        if (event == WEBKIT_LOAD_FINISHED) {
            std::fputs("loaded\n", stdout);
            // _Exit need not flush stdio, and stdout is fully buffered when it is a pipe, so the
            // line would be lost without this.
            std::fflush(stdout);
            std::_Exit(0);
        }
    }),
        nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 800);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    // "app" is the host part of this address; serve sees only the path, "/index.html".
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "slv://app/index.html");
    // Requests and load signals are delivered by this loop. A finished load ends the process from
    // the handler above, not by returning here.
    gtk_main();
    return 0;
}
