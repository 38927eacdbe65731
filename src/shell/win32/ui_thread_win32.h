// The window's thread's task queue on Windows: a message-only window whose messages run the
// tasks of post_to_ui in the thread's message loop.
#pragma once

namespace slv {

// Called on the window's thread before its message loop runs; tasks posted earlier run then.
void start_ui_queue();
// Called on the window's thread once its loop has ended; later tasks never run.
void stop_ui_queue();

} // namespace slv
