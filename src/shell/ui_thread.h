// Hands work to the window's thread, the only thread that may touch the window and the web view.
// Each window (gtk/, win32/) implements it on its own event loop.
// Every reply and event for the page travels through post_to_ui.
#pragma once

#include <functional>

namespace slv {

// Called from any thread. Tasks run on the window's thread in the order they were posted;
// tasks posted after the loop has ended never run.
void post_to_ui(std::function<void()> task);

} // namespace slv
