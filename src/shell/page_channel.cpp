#include "shell/page_channel.h"

#include "shell/ui_thread.h"

namespace slv {

namespace {

std::string to_text(const Json& message)
{
    // Replacing bad UTF-8 keeps a broken string from turning into an exception.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::string page_event_message(std::string_view event, const Json& payload)
{
    return to_text(Json{{"kind", "event"}, {"event", event}, {"payload", payload}});
}

std::string page_reply_message(std::uint64_t id, const Result<Json>& result)
{
    if (result) {
        return to_text(Json{{"kind", "reply"}, {"id", id}, {"ok", true}, {"value", *result}});
    }
    return to_text(Json{{"kind", "reply"}, {"id", id}, {"ok", false}, {"error", result.error()}});
}

void PageChannel::emit(std::string_view event, const Json& payload)
{
    if (event == gta_progress_event) {
        bool post = false;
        {
            std::lock_guard lock(m_progress_mutex);
            m_latest_progress = payload;
            post = !m_progress_busy;
            m_progress_busy = true;
        }
        if (post) {
            post_to_ui([self = shared_from_this()] { self->deliver_progress(); });
        }
        return;
    }
    post_to_ui([self = shared_from_this(), text = page_event_message(event, payload)]() mutable {
        self->deliver_ordered(std::move(text), true);
    });
}

void PageChannel::reply(std::uint64_t id, const Result<Json>& result)
{
    post_to_ui([self = shared_from_this(), text = page_reply_message(id, result)]() mutable {
        self->deliver_ordered(std::move(text), false);
    });
}

void PageChannel::attach(Transport transport)
{
    m_transport = std::move(transport);
}

void PageChannel::detach()
{
    m_transport = nullptr;
    m_ready = false;
    m_waiting.clear();
    m_progress_shown.reset();
}

void PageChannel::page_started()
{
    m_ready = false;
    m_progress_shown.reset();
}

void PageChannel::page_ready()
{
    if (m_ready) {
        return;
    }
    m_ready = true;
    while (!m_waiting.empty()) {
        std::string text = std::move(m_waiting.front());
        m_waiting.pop_front();
        send(text, false);
    }
    deliver_progress();
}

void PageChannel::deliver_ordered(std::string text, bool is_event)
{
    if (!m_transport) {
        return;
    }
    // Before the page listens, events wait; a reply waits only behind them, to keep the order.
    if (!m_ready && (is_event || !m_waiting.empty())) {
        m_waiting.push_back(std::move(text));
        return;
    }
    // Progress sent before this message must reach the page before it.
    flush_progress_now();
    send(text, false);
}

void PageChannel::flush_progress_now()
{
    std::optional<Json> value;
    {
        std::lock_guard lock(m_progress_mutex);
        value.swap(m_latest_progress);
    }
    if (value && value != m_progress_shown) {
        m_progress_shown = value;
        send(page_event_message(gta_progress_event, *value), false);
    }
}

void PageChannel::deliver_progress()
{
    std::optional<Json> value;
    {
        std::lock_guard lock(m_progress_mutex);
        if (m_latest_progress == m_progress_shown) {
            // A download reports the same percentage many times over: the page has it already.
            m_latest_progress.reset();
        }
        if (!m_latest_progress || !m_transport || !m_ready) {
            // Nothing new, or nowhere to send it yet: page_ready() picks the value up.
            m_progress_busy = false;
            return;
        }
        value.swap(m_latest_progress);
    }
    m_progress_shown = value;
    send(page_event_message(gta_progress_event, *value), true);
}

void PageChannel::send(const std::string& text, bool progress_in_flight)
{
    if (!m_transport) {
        if (progress_in_flight) {
            std::lock_guard lock(m_progress_mutex);
            m_progress_busy = false;
        }
        return;
    }
    if (!progress_in_flight) {
        m_transport(text, nullptr);
        return;
    }
    // The next progress value goes out once this one has been handled by the page.
    m_transport(text, [self = shared_from_this()] { self->deliver_progress(); });
}

PageHost page_host_over(CommandDispatcher& dispatcher, const std::shared_ptr<PageChannel>& channel)
{
    return PageHost{
        .dispatcher = dispatcher,
        .events = channel,
        .reply = [channel](std::uint64_t id, const Result<Json>& result) { channel->reply(id, result); },
        .page_ready = [channel] { channel->page_ready(); },
        .open_link = nullptr,
        .minimize = nullptr,
        .close = nullptr,
    };
}

} // namespace slv
