// The launcher's one window, as the program entry sees it on both systems: a frameless
// full-screen window showing the packaged page under the program's own origin, with the bridge
// that lets only that page call commands and receive events. gtk/ (WebKitGTK) and win32/
// (WebView2) each implement it; CMake builds the one for the target system.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/deployment_settings.h"
#include "core/events.h"
#include "core/result.h"
#include "shell/command_dispatcher.h"
#include "shell/embedded_assets.h"
#include "shell/page_messages.h"
#include "shell/page_rules.h"

namespace slv {

struct WindowOptions {
    std::span<const EmbeddedAsset> assets;
    PageSettings page; // the page's addresses, for its Content-Security-Policy
    std::string tls_certificate_file; // a server certificate to accept for the page's hosts
    // Runs on the window's thread for each request to close the window (the page's close
    // button or the system's close command), before the window closes.
    std::function<void()> on_close_request;
    // Runs on the window's thread when the page's load event has fired.
    std::function<void()> on_page_loaded;
    // The player's launcher data folder: a second start there brings this window to the front.
    std::filesystem::path data_dir;
};

// Readies the window system (the display, or the web view's runtime). The failure text says
// what is missing.
[[nodiscard]] Result<void> init_window_toolkit();

// Tells the player that the program cannot start, on the error output and, where a program
// has no console to show it (Windows), in a message box that waits for the player.
void report_start_failure(std::string_view text);

// Brings the window of the launcher that already runs for this player to the front, for a
// second start that hands over to it. Best effort.
// `data_dir` is the folder of the player's launcher data, where the running one listens.
void show_running_launcher(const std::filesystem::path& data_dir);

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

    struct Impl;
    [[nodiscard]] Impl& impl() const { return *m_impl; }

private:
    explicit LauncherWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace slv
