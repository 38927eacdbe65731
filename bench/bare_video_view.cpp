// The least WebKitGTK costs to show the promotional video where the launcher shows it: a
// full-screen window, a web view drawn as the launcher's is on a software rasteriser (no
// compositing, no GL in the toolkit) and a page holding nothing but the video in a rounded box
// of the video card's size. For idle_bench, which measures it beside the launcher: what is left
// above this figure is the launcher page's own; what is below it no page can reach.
//   bare_video_view VIDEO_FILE WIDTH HEIGHT [--composited]
// --composited draws the page with WebKit's compositing and GL in the toolkit instead.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bare_video_view VIDEO_FILE WIDTH HEIGHT [--composited]\n");
        return 2;
    }
    const std::filesystem::path video = std::filesystem::absolute(argv[1]);
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const bool composited = argc > 4 && std::string(argv[4]) == "--composited";
    if (!composited) {
        g_setenv("GDK_GL", "disable", TRUE);
    }
    gtk_init(nullptr, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
        composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
    gtk_window_fullscreen(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    // The card sits where the launcher's does, on the same dark fill, rounded as it is.
    const std::string page = "<!doctype html><html><body style=\"margin:0;background:#0c0b0a\">"
                             "<div style=\"position:absolute;left:29px;top:125px;width:"
        + std::to_string(width) + "px;height:" + std::to_string(height)
        + "px;border-radius:16px;overflow:hidden;background:#0c0b0a\">"
          "<video src=\"" + video.filename().string()
        + "\" muted autoplay loop playsinline style=\"position:absolute;inset:0;width:100%;height:100%;"
          "object-fit:cover\"></video></div></body></html>";
    const std::string base = "file://" + video.parent_path().string() + "/";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), base.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
