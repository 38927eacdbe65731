/*
 * Turns one JSON text from the page into a PageRequest, in stages: parse, ready, id, size, kind,
 * then the fields of that kind. Until an id has been read, a bad message can only be ignored;
 * after that each failure goes through refuse(), so the caller has an id to answer to.
 */
#include "shell/page_messages.h"

#include "shell/link_rule.h"

namespace slv {

namespace {

PageRequest refuse(std::uint64_t id, std::string_view text)
{
    PageRequest request;
    request.kind = PageRequestKind::refuse;
    request.id = id;
    request.refusal = std::string(text);
    return request;
}

} // namespace

PageRequest route_page_message(std::string_view text)
{
    // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
    const Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return {};
    }
    const auto kind = message.find("kind");
    const bool known_kind = kind != message.end() && kind->is_string();
    // Tested before the id, because ready needs none. An oversized ready falls through and is
    // refused or ignored like other messages.
    if (known_kind && kind->get_ref<const std::string&>() == "ready" && text.size() <= max_page_message_size) {
        PageRequest ready;
        ready.kind = PageRequestKind::ready;
        return ready;
    }
    const auto id_field = message.find("id");
    // A negative, fractional or text id counts as no id.
    if (id_field == message.end() || !id_field->is_number_unsigned()) {
        return {};
    }
    const auto id = id_field->get<std::uint64_t>();
    // Checked only after the id is known, so that an oversized call still gets its reply. A text
    // of 65536 bytes passes, 65537 does not.
    if (text.size() > max_page_message_size) {
        return refuse(id, message_too_large_message);
    }
    if (!known_kind) {
        return refuse(id, malformed_message_message);
    }
    const auto& what = kind->get_ref<const std::string&>();
    PageRequest request;
    request.id = id;
    if (what == "invoke") {
        const auto name = message.find("name");
        if (name == message.end() || !name->is_string()) {
            return refuse(id, malformed_message_message);
        }
        const auto args = message.find("args");
        request.kind = PageRequestKind::invoke;
        request.name = name->get_ref<const std::string&>();
        // Missing args become an empty object; args of whatever JSON type are passed on unchecked.
        request.args = args == message.end() ? Json::object() : *args;
    } else if (what == "open_link") {
        const auto url = message.find("url");
        if (url == message.end() || !url->is_string()) {
            return refuse(id, malformed_message_message);
        }
        if (!is_openable_link(url->get_ref<const std::string&>())) {
            return refuse(id, link_refused_message);
        }
        request.kind = PageRequestKind::open_link;
        request.url = url->get_ref<const std::string&>();
    } else if (what == "minimize_window") {
        request.kind = PageRequestKind::minimize_window;
    } else if (what == "close_window") {
        request.kind = PageRequestKind::close_window;
    } else {
        return refuse(id, malformed_message_message);
    }
    return request;
}

} // namespace slv
