// Reading a reply's whole body as text, shared by the two transports: capped, within one request
// limit, and decoded by the reply's charset.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/body_text.h"
#include "net/http_client.h"

namespace slv::detail {

inline constexpr std::string_view text_too_large_message = "The reply is larger than the 64 KiB a text file may have.";

// `Transfer` offers content_length(), content_type(), request_limit() and
// read(span, steady_clock deadline).
template <class Transfer> Result<std::string> read_text_body(Transfer& transfer)
{
    // The files read as text are a few bytes; a server (or a portal a redirect leads to) must not
    // make the launcher hold more than this, however long it keeps sending.
    if (const auto declared = transfer.content_length(); declared && *declared > max_text_body_bytes) {
        return fail(std::string(text_too_large_message));
    }
    // The whole body must arrive within one request limit.
    const auto deadline = std::chrono::steady_clock::now() + transfer.request_limit();
    std::string body;
    char chunk[16384];
    for (;;) {
        auto count = transfer.read(chunk, deadline);
        if (!count) {
            return fail(count.error());
        }
        if (*count == 0) {
            break;
        }
        if (*count > max_text_body_bytes - body.size()) {
            return fail(std::string(text_too_large_message));
        }
        body.append(chunk, *count);
    }
    return decode_body_text(body, transfer.content_type());
}

} // namespace slv::detail
