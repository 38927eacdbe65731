// The launcher's one window: a frameless full-screen GTK window holding a web view that shows
// the packaged page from memory under the program's own slv://app/ origin, with the bridge that
// lets only that page call commands and receive events.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/deployment_settings.h"
#include "core/events.h"
#include "core/result.h"
#include "shell/command_dispatcher.h"
#include "shell/gtk/embedded_assets.h"

// The toolkit's own type names, declared here so that users of this header need no GTK headers.
using GtkWindow = struct _GtkWindow; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
using WebKitWebView
    = struct _WebKitWebView; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace slv {

inline constexpr std::string_view window_label = "main";
inline constexpr std::string_view window_title = "Solvane Roleplay Launcher";
inline constexpr int window_default_width = 1400;
inline constexpr int window_default_height = 800;
inline constexpr std::string_view app_origin = "slv://app";
inline constexpr std::string_view start_page = "index.html";
// The reply to open_link for a link that the link rule refuses.
inline constexpr std::string_view link_refused_message = "link not allowed";
// Page messages longer than this are refused: answered with message_too_large_message when
// their id can be read, dropped otherwise.
inline constexpr std::size_t max_page_message_size = std::size_t{64} * 1024;
inline constexpr std::string_view message_too_large_message = "The request is too large for the launcher.";
// The reply to a call with a readable id that is otherwise not understood.
inline constexpr std::string_view malformed_message_message = "The launcher did not understand the request.";

struct WindowOptions {
    std::span<const EmbeddedAsset> assets;
    PageSettings page; // the page's addresses, for its Content-Security-Policy
    std::string tls_certificate_file; // a server certificate to accept for the page's hosts
    // Runs on the window's thread for each request to close the window (the page's close
    // button or the system's close command), before the window closes.
    std::function<void()> on_close_request;
    // Runs on the window's thread when the page's load event has fired.
    std::function<void()> on_page_loaded;
};

// Opens the display. The failure text describes why (for example, no display).
[[nodiscard]] Result<void> init_window_toolkit();

// Lives on the window's thread; only events() may be used from other threads.
class LauncherWindow {
public:
    // Builds and shows the window and starts loading the page. `dispatcher` must outlive it.
    [[nodiscard]] static Result<std::unique_ptr<LauncherWindow>> create(
        CommandDispatcher& dispatcher, WindowOptions options);
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;
    ~LauncherWindow();

    // Where events for this window's page go; usable from any thread, also after the window
    // has closed (events are then dropped).
    [[nodiscard]] std::shared_ptr<EventSink> events() const;

    // Runs the event loop until the window has closed.
    void run();
    [[nodiscard]] bool is_open() const;

    [[nodiscard]] GtkWindow* gtk_window() const;
    [[nodiscard]] WebKitWebView* web_view() const;

    struct Impl;

private:
    explicit LauncherWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace slv
