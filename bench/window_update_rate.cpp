// How often a window's picture changes: counts the X server's damage reports for one window over
// a span and prints the updates per second (reports closer than 4 ms apart are one update) and
// the pixels redrawn per second. The idle benchmark uses it to show how many video frames the
// launcher puts on screen beside what that costs.
//
//   window_update_rate WINDOW_ID SECONDS
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: window_update_rate WINDOW_ID SECONDS\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "window_update_rate: cannot open the display\n");
        return 1;
    }
    int damage_event = 0;
    int damage_error = 0;
    if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
        std::fprintf(stderr, "window_update_rate: the display has no damage extension\n");
        return 1;
    }
    const auto window = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
    const double seconds = std::atof(argv[2]);
    XDamageCreate(display, window, XDamageReportRawRectangles);

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto last = start - std::chrono::seconds(1);
    long updates = 0;
    double pixels = 0;
    while (std::chrono::duration<double>(clock::now() - start).count() < seconds) {
        if (XPending(display) == 0) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, 50);
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != damage_event + XDamageNotify) {
                continue;
            }
            const auto& area = reinterpret_cast<XDamageNotifyEvent*>(&event)->area;
            pixels += static_cast<double>(area.width) * area.height;
            const auto now = clock::now();
            // One repaint of the page reaches the server as several rectangles in a burst.
            if (now - last > std::chrono::milliseconds(4)) {
                ++updates;
            }
            last = now;
        }
    }
    std::printf("%.1f %.0f\n", static_cast<double>(updates) / seconds, pixels / seconds / 1000.0);
    XCloseDisplay(display);
    return 0;
}
