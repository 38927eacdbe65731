/*
 * Turns the text of the address file into a host and a port, and recognises dotted IPv4 literals.
 * parse_server_address takes the first useful line, cuts it at its last colon, then trims and
 * checks each half; the first step that does not hold decides the message. The helpers work on
 * views into the caller's text, and the host becomes a string of its own only in the result.
 */
#include "status/server_address.h"

#include "core/text.h"

namespace slv {

namespace {

std::optional<std::string_view> first_address_line(std::string_view body)
{
    while (!body.empty()) {
        const auto end = body.find('\n');
        // A carriage return before the line feed goes with the trimming.
        const std::string_view line = trim_unicode(body.substr(0, end));
        if (!line.empty() && line.front() != '#') {
            return line;
        }
        // The last line may lack a line feed. The loop must stop here then, because npos + 1 wraps
        // to 0 and the line would be taken again without end.
        if (end == std::string_view::npos) {
            break;
        }
        body.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value at 65535 or less before the next
        // multiplication, so it never passes 655359 and cannot overflow, however long the text is.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

Result<ServerAddress> parse_server_address(std::string_view body)
{
    const auto line = first_address_line(body);
    if (!line) {
        return fail(std::string(empty_address_message));
    }
    // With "a:b:7777" the host is "a:b" and the port 7777.
    const auto colon = line->rfind(':');
    if (colon == std::string_view::npos) {
        return fail(std::string(missing_colon_message));
    }
    const std::string_view host = trim_unicode(line->substr(0, colon));
    if (host.empty()) {
        return fail(std::string(missing_host_message));
    }
    const auto port = parse_port(trim_unicode(line->substr(colon + 1)));
    if (!port) {
        return fail(std::string(invalid_port_message));
    }
    return ServerAddress{std::string(host), *port};
}

std::optional<platform::Ipv4Address> parse_ipv4_literal(std::string_view host)
{
    platform::Ipv4Address address{};
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (host.empty() || host.front() != '.') {
                return std::nullopt;
            }
            host.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < host.size() && host[digits] >= '0' && host[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(host[digits] - '0');
            if (++digits > 3) {
                return std::nullopt;
            }
        }
        // The digits are still at the front of host here, so front() is the number's first digit:
        // "0" passes, while "01", "256" and an empty part fail.
        if (digits == 0 || value > 255 || (digits > 1 && host.front() == '0')) {
            return std::nullopt;
        }
        address[part] = static_cast<std::uint8_t>(value);
        host.remove_prefix(digits);
    }
    if (!host.empty()) {
        return std::nullopt;
    }
    return address;
}

} // namespace slv
