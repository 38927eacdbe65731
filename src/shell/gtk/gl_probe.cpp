#include "shell/gtk/gl_probe.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace slv {

GlRenderer classify_gl_renderer(std::string_view renderer)
{
    if (renderer.empty()) {
        return GlRenderer::unusable;
    }
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Mesa's rasterisers, Windows' and the SwiftShader/ANGLE fallback: all draw on the CPU.
    constexpr std::array<std::string_view, 6> software
        = {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "lavapipe"};
    for (const auto name : software) {
        if (lower.find(name) != std::string::npos) {
            return GlRenderer::software;
        }
    }
    return GlRenderer::hardware;
}

GlRenderer probe_gl(GtkWidget* window)
{
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) {
        return GlRenderer::unusable;
    }
    GError* error = nullptr;
    GdkGLContext* context = gdk_window_create_gl_context(gdk_window, &error);
    if (context == nullptr) {
        g_clear_error(&error);
        return GlRenderer::unusable;
    }
    GlRenderer result = GlRenderer::unusable;
    if (gdk_gl_context_realize(context, &error)) {
        gdk_gl_context_make_current(context);
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        result = classify_gl_renderer(renderer != nullptr ? renderer : "");
        gdk_gl_context_clear_current();
    }
    g_clear_error(&error);
    g_object_unref(context);
    return result;
}

} // namespace slv
