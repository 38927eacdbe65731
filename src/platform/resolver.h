// The system's name resolver. May block for as long as the resolver takes; safe to call from any
// thread.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/ip_address.h"

namespace slv::platform {

// Every address the resolver gives for `host`, IPv4 and IPv6, in the resolver's order. A failure
// carries the resolver's own error text.
[[nodiscard]] Result<std::vector<IpAddress>> resolve_host(std::string_view host);

// As above, but gives up after `limit` with the resolver's own "try again" text. A lookup that
// outlives its limit finishes on a thread of its own and its answer is dropped.
[[nodiscard]] Result<std::vector<IpAddress>> resolve_host(std::string_view host, std::chrono::milliseconds limit);

// True when `host` is written as an IPv6 address ("::1", "2001:db8::7").
[[nodiscard]] bool is_ipv6_literal(std::string_view host);

} // namespace slv::platform
