// The Content-Security-Policy sent with the launcher page: only the page's own inline script
// and style block (by hash), resources only from the deployment's page addresses, no frames.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/deployment_settings.h"

namespace slv {

// The contents of the first inline <script> (one without a src attribute) and the first
// <style> block of `html`; empty when there is none.
struct InlineBlocks {
    std::string script;
    std::string style;
};
[[nodiscard]] InlineBlocks find_inline_blocks(std::string_view html);

// "'sha256-<base64>'" of `text`.
[[nodiscard]] std::string csp_hash_source(std::string_view text);

// The policy for a page whose HTML is `html`, loading the addresses in `page`.
[[nodiscard]] std::string build_content_security_policy(const PageSettings& page, std::string_view html);

// The headers of every response of the page's scheme, whatever `content_type` it has: the policy
// goes with all of them, since a document made from any other file (an SVG, say) would
// otherwise run with none.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> page_response_headers(std::string_view content_type,
                                                                                     std::string_view policy);

} // namespace slv
