// Carries replies and events from native code to the launcher page. Replies and the events
// `play_status` and `gta_running` arrive in the order they were sent and are never dropped;
// `gta_progress` is coalesced: the latest value is kept, at most one delivery is in flight and
// the last value always arrives, so a fast download cannot flood the page. Both windows use it;
// each gives it the one way it has of handing a message text to the page.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/command_dispatcher.h"
#include "shell/page_requests.h"

namespace slv {

// `emit` and `reply` are called from any thread and hand the work to the window's thread
// (post_to_ui); they lock only the progress slot. The other members run on the window's thread.
class PageChannel : public EventSink, public std::enable_shared_from_this<PageChannel> {
public:
    void emit(std::string_view event, const Json& payload) override;
    void reply(std::uint64_t id, const Result<Json>& result);

    // Hands one message text to the page; calls `handled` (when given) on the window's thread
    // once the page has taken it, which lets the next progress value go.
    using Transport = std::function<void(const std::string& text, std::function<void()> handled)>;

    // Where the messages go; without a transport they are dropped.
    void attach(Transport transport);
    void detach();
    // A new document starts: events wait until its bridge says it is listening.
    void page_started();
    void page_ready();

private:
    void deliver_ordered(std::string text, bool is_event);
    void deliver_progress();
    void flush_progress_now();
    void send(const std::string& text, bool progress_in_flight);

    std::mutex m_progress_mutex;
    std::optional<Json> m_latest_progress;
    bool m_progress_busy = false; // a delivery is posted or in flight
    // The value the page has already been given: an equal one is not sent again. Window's thread.
    std::optional<Json> m_progress_shown;

    Transport m_transport;
    bool m_ready = false;
    std::deque<std::string> m_waiting;
};

// A page host whose commands, replies and readiness go through `channel`, as in every window;
// the window adds what only it can do (open_link, minimize, close).
[[nodiscard]] PageHost page_host_over(
    CommandDispatcher& dispatcher, const std::shared_ptr<PageChannel>& channel);

// The JSON text of one message to the page.
[[nodiscard]] std::string page_event_message(std::string_view event, const Json& payload);
[[nodiscard]] std::string page_reply_message(std::uint64_t id, const Result<Json>& result);

} // namespace slv
