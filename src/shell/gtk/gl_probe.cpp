/*
 * Finds out whether OpenGL on the X display is drawn by hardware, by the CPU or not at all. The
 * probe opens its own display connection, makes a GLX context current on a tiny window that is
 * never mapped, and classifies the renderer name it reads. Everything it creates is released
 * before it returns.
 */
#include "shell/gtk/gl_probe.h"

#include <X11/Xlib.h>
#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace slv {

GlRenderer classify_gl_renderer(std::string_view renderer)
{
    if (renderer.empty()) {
        return GlRenderer::unusable;
    }
    std::string lower(renderer);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Mesa's rasterisers and the SwiftShader fallback: all draw on the CPU.
    constexpr std::array<std::string_view, 6> software
        = {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "lavapipe"};
    for (const auto name : software) {
        if (lower.find(name) != std::string::npos) {
            return GlRenderer::software;
        }
    }
    return GlRenderer::hardware;
}

namespace {

// GDK_BACKEND decides only when it starts with "x11"; with "wayland,x11" the display variables
// decide, and a non-empty WAYLAND_DISPLAY wins over DISPLAY.
bool toolkit_uses_x11()
{
    const char* backend = g_getenv("GDK_BACKEND");
    if (backend != nullptr && std::string_view(backend).starts_with("x11")) {
        return true;
    }
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    return (wayland == nullptr || *wayland == '\0') && g_getenv("DISPLAY") != nullptr;
}

GlRenderer renderer_on(Display* display)
{
    int glx_error = 0;
    int glx_event = 0;
    if (!glXQueryExtension(display, &glx_error, &glx_event)) {
        return GlRenderer::unusable;
    }
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, None};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (visual == nullptr) {
        return GlRenderer::unusable;
    }
    GlRenderer result = GlRenderer::unusable;
    GLXContext context = glXCreateContext(display, visual, nullptr, True);
    if (context != nullptr) {
        const Window root = RootWindow(display, visual->screen);
        // A window whose visual differs from the root's cannot inherit the root's colormap, so one
        // is made for the chosen visual.
        XSetWindowAttributes window_attributes{};
        window_attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
        const Window window = XCreateWindow(display, root, 0, 0, 1, 1, 0, visual->depth, InputOutput,
            visual->visual, CWColormap, &window_attributes);
        if (glXMakeCurrent(display, window, context)) {
            // glGetString needs a current context; a null name becomes empty text, which
            // classifies as unusable.
            const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            result = classify_gl_renderer(name != nullptr ? name : "");
            // The context is released first, so that neither it nor the window is still current
            // when destroyed.
            glXMakeCurrent(display, None, nullptr);
        }
        XDestroyWindow(display, window);
        XFreeColormap(display, window_attributes.colormap);
        glXDestroyContext(display, context);
    }
    XFree(visual);
    return result;
}

} // namespace

// Without X11 nothing is probed and hardware is reported; an X display that cannot be opened
// counts as unusable.
GlRenderer probe_display_gl()
{
    if (!toolkit_uses_x11()) {
        return GlRenderer::hardware;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return GlRenderer::unusable;
    }
    const GlRenderer result = renderer_on(display);
    XCloseDisplay(display);
    return result;
}

} // namespace slv
