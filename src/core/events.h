// Events from native code to the launcher page, and the handle through which they are sent.
#pragma once

#include <string_view>

#include "core/json.h"

namespace slv {

inline constexpr std::string_view gta_progress_event = "gta_progress";
inline constexpr std::string_view play_status_event = "play_status";
inline constexpr std::string_view gta_running_event = "gta_running";

// A window (or every window) that events can be sent to. Called from any thread; an event that
// cannot be delivered is dropped, so senders never see a failure.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

inline void emit_play_status(EventSink& window, std::string_view text)
{
    window.emit(play_status_event, Json(text));
}

// A sentence the player should still read once PLAY is over (a newer launcher is available). It
// goes as a `play_status` whose payload is {"notice": text}: the page keeps it on a line of its
// own until the next PLAY, where the flow's own statuses do not replace it.
inline void emit_play_notice(EventSink& window, std::string_view text)
{
    window.emit(play_status_event, Json::object({{"notice", text}}));
}

inline void emit_gta_progress(EventSink& window, int percent)
{
    window.emit(gta_progress_event, Json(percent));
}

inline void emit_gta_running(EventSink& window, bool running)
{
    window.emit(gta_running_event, Json(running));
}

} // namespace slv
