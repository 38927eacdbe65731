// Talks to the X server directly where a test must act like the desktop. Kept apart because
// Xlib's macros (None, Bool, Status) clash with GoogleTest.
#pragma once

namespace slv::test {

// Asks the window to close the way a desktop's close command (Alt+F4) does: a WM_DELETE_WINDOW
// message. False when the display cannot be opened.
bool send_close_request(unsigned long window);

} // namespace slv::test
