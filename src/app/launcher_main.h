// The launcher's start-up and event loop, shared by the program and its start-up benchmark.
#pragma once

#include <functional>

namespace slv {

struct LauncherHooks {
    // Runs on the window's thread when the page's load event has fired.
    std::function<void()> on_page_loaded;
};

// Prepares the folders, wires the commands, opens the window, starts the game running monitor
// and runs the event loop until the window has closed, then ends the process with status 0
// without running exit handlers or static destructors.
[[noreturn]] void run_launcher(const LauncherHooks& hooks = {});

} // namespace slv
