// Whether the display can draw with OpenGL, and on what: the window composites its page on the
// GPU only where that is both possible and cheaper than drawing it on the processor.
#pragma once

#include <string_view>

namespace slv {

enum class GlRenderer {
    unusable, // no context could be made and used: compositing would paint nothing
    software, // a CPU rasteriser (llvmpipe, softpipe): compositing costs more than it saves
    hardware, // a GPU driver, or a display that is not asked (not X11): the toolkit's defaults
};

// Tells a GL_RENDERER string of a software rasteriser from that of a GPU driver.
[[nodiscard]] GlRenderer classify_gl_renderer(std::string_view renderer);

// Opens the X display on its own, makes a GL context on a small unmapped window and reports
// what it runs on. Runs before the toolkit starts, on the thread that will run the window.
// On a display that is not X11 (Wayland) it asks nothing and answers hardware.
[[nodiscard]] GlRenderer probe_display_gl();

} // namespace slv
