// What both windows decide about the page, as plain functions: the window's fixed settings,
// which addresses belong to the program's own origin, which navigations and message senders are
// accepted, and what a request for a page file is answered with. The hosts (gtk/, win32/) only
// translate their toolkit's callbacks into these calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/embedded_assets.h"

namespace slv {

inline constexpr std::string_view window_label = "main";
inline constexpr std::string_view window_title = "Solvane Roleplay Launcher";
inline constexpr int window_default_width = 1400;
inline constexpr int window_default_height = 800;
inline constexpr std::string_view start_page = "index.html";

// True for `uri` under `origin` ("slv://app", "https://launcher.example"): the origin followed by
// "/". A longer host that merely starts with the same letters is not the origin.
[[nodiscard]] bool is_app_uri(std::string_view origin, std::string_view uri);

// The page's own document, with or without its name or a fragment: the one thing the
// web view may navigate to, in any frame. Its images and scripts load as resources.
[[nodiscard]] bool is_page_document_uri(std::string_view origin, std::string_view uri);

// Whether a page message from the document at `source` may reach the dispatcher: only the
// program's own page may call commands.
[[nodiscard]] bool is_trusted_message_source(std::string_view origin, std::string_view source);

struct PageResponse {
    int status = 404;
    std::string reason = "Not Found";
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The answer to a request for `uri`: the packaged file with its type and the page's headers
// (the policy among them), or 404 for anything outside the origin or not packaged.
[[nodiscard]] PageResponse page_resource_response(
    std::span<const EmbeddedAsset> assets, std::string_view policy, std::string_view origin, std::string_view uri);

// The response's header fields as one block of "Name: value" lines, each ending in CRLF, the
// content type first when there is one: the form in which WebView2 takes them.
[[nodiscard]] std::string header_block(const PageResponse& response);

} // namespace slv
