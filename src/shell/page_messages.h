// The bridge's messages from the page, read once for both windows: what the page asks for, or
// the one refusal to send back. Every message whose id can be read gets exactly one reply, even
// a refused one, so that the page's promise never waits forever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace slv {

// The reply to open_link for a link that the link rule refuses.
inline constexpr std::string_view link_refused_message = "link not allowed";
// Page messages longer than this are refused: answered with message_too_large_message when
// their id can be read, dropped otherwise.
inline constexpr std::size_t max_page_message_size = std::size_t{64} * 1024;
inline constexpr std::string_view message_too_large_message = "The request is too large for the launcher.";
// The reply to a call with a readable id that is otherwise not understood.
inline constexpr std::string_view malformed_message_message = "The launcher did not understand the request.";

enum class PageRequestKind {
    ignore, // nothing to answer: not JSON, or no id to answer to
    ready, // the page's bridge listens for events
    invoke, // a command call: name, args
    open_link, // url, already checked against the link rule
    minimize_window,
    close_window,
    refuse, // answer `refusal` to `id`
};

struct PageRequest {
    PageRequestKind kind = PageRequestKind::ignore;
    std::uint64_t id = 0;
    std::string name;
    Json args;
    std::string url;
    std::string refusal;
};

// Reads one message text from the page.
[[nodiscard]] PageRequest route_page_message(std::string_view text);

} // namespace slv
