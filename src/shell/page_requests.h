// What a window does with one message from its page, decided once for both windows: which
// command runs, which reply goes back and in what order, and when the window is asked to
// minimise, close or open a link. The hosts (gtk/, win32/) supply only the toolkit's calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/command_dispatcher.h"

namespace slv {

// The window's side of the bridge. Everything runs on the window's thread, except `reply`,
// which a command may also call from a worker when it finishes there.
struct PageHost {
    CommandDispatcher& dispatcher;
    std::shared_ptr<EventSink> events; // where commands send their events
    std::function<void(std::uint64_t id, const Result<Json>& result)> reply;
    std::function<void()> page_ready; // the page's bridge listens for events now
    std::function<Result<void>(const std::string& url)> open_link; // in the player's own program
    std::function<void()> minimize;
    std::function<void()> close; // as the system's close command would, after the reply has gone
};

// Reads `text` and acts on it through `host`. Every message whose id can be read gets exactly
// one reply.
void handle_page_message(std::string_view text, const PageHost& host);

// How a navigation reaches the window: in a frame of the page, or asking for a new window.
enum class NavigationKind { in_frame, new_window };

// Whether the web view may go to `uri`: the page's own document, in any frame, and nothing else.
// A new window is never made; links go through open_link instead.
[[nodiscard]] bool allows_navigation(NavigationKind kind, std::string_view origin, std::string_view uri);

} // namespace slv
