// Whether the display can draw with OpenGL, and on what: the web view composites its page on the
// GPU only where that is both possible and cheaper than drawing it on the processor.
#pragma once

#include <string>
#include <string_view>

using GtkWidget = struct _GtkWidget; // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace slv {

enum class GlRenderer {
    unusable, // no context could be made and used: compositing would paint nothing
    software, // a CPU rasteriser (llvmpipe, softpipe): compositing costs more than it saves
    hardware,
};

// Tells a GL_RENDERER string of a software rasteriser from that of a GPU driver.
[[nodiscard]] GlRenderer classify_gl_renderer(std::string_view renderer);

// Makes a GL context for `window` (realized, not necessarily shown), draws nothing, and reports
// what it runs on. Window thread only.
[[nodiscard]] GlRenderer probe_gl(GtkWidget* window);

} // namespace slv
