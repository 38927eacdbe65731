// The launcher's window on GTK and WebKitGTK (shell/launcher_window.h): the page is served from
// memory under the program's own slv://app/ origin.
#pragma once

#include <string_view>

#include "shell/launcher_window.h"

// The toolkit's own type names, declared here so that users of this header need no GTK headers.
using GtkWindow = struct _GtkWindow; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
using WebKitWebView
    = struct _WebKitWebView; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace slv {

inline constexpr std::string_view app_origin = "slv://app";

// The toolkit's own objects of a window, for tests and benchmarks that look inside it.
[[nodiscard]] GtkWindow* gtk_window_of(const LauncherWindow& window);
[[nodiscard]] WebKitWebView* web_view_of(const LauncherWindow& window);

} // namespace slv
