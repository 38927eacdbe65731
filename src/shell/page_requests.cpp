/*
 * Acts on what route_page_message() made of a text, through the callbacks in PageHost. Ignored and
 * ready messages get no reply; the other kinds answer under the request's id, a command through a
 * callback that may run later.
 */
#include "shell/page_requests.h"

#include "shell/page_messages.h"
#include "shell/page_rules.h"

namespace slv {

void handle_page_message(std::string_view text, const PageHost& host)
{
    PageRequest request = route_page_message(text);
    const std::uint64_t id = request.id;
    switch (request.kind) {
    case PageRequestKind::ignore:
        return;
    case PageRequestKind::ready:
        host.page_ready();
        return;
    case PageRequestKind::refuse:
        host.reply(id, fail(std::move(request.refusal)));
        return;
    case PageRequestKind::invoke:
        try {
            // The callback holds its own copies of reply and id, since host and request may be
            // gone when a command finishes on a worker.
            host.dispatcher.dispatch_command(request.name, request.args, host.events,
                [reply = host.reply, id](const Result<Json>& result) { reply(id, result); });
        } catch (...) {
            // The dispatcher answers every call itself; an exception here means it could not.
        }
        return;
    case PageRequestKind::open_link: {
        const Result<void> opened = host.open_link(request.url);
        // Success has no value to report, so the page gets null.
        host.reply(id, opened ? Result<Json>(Json(nullptr)) : Result<Json>(fail(opened.error())));
        return;
    }
    case PageRequestKind::minimize_window:
        host.minimize();
        host.reply(id, Json(nullptr));
        return;
    case PageRequestKind::close_window:
        // The page hears its answer before the window starts to go.
        host.reply(id, Json(nullptr));
        host.close();
        return;
    }
}

bool allows_navigation(NavigationKind kind, std::string_view origin, std::string_view uri)
{
    return kind == NavigationKind::in_frame && is_page_document_uri(origin, uri);
}

} // namespace slv
