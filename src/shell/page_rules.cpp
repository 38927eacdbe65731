/*
 * Decides by comparing strings which addresses belong to the origin, and answers resource requests
 * from the embedded assets. The other address checks build on is_app_uri(), which must pass before
 * the origin is cut off a uri.
 */
#include "shell/page_rules.h"

#include "shell/content_security_policy.h"

namespace slv {

namespace {

// The path below the origin, without query or fragment and leading slashes.
std::string_view path_below(std::string_view origin, std::string_view uri)
{
    // Needs a uri that already passed is_app_uri(); a shorter one would make this undefined.
    uri.remove_prefix(origin.size());
    uri = uri.substr(0, uri.find_first_of("?#"));
    while (uri.starts_with('/')) {
        uri.remove_prefix(1);
    }
    return uri;
}

} // namespace

bool is_app_uri(std::string_view origin, std::string_view uri)
{
    // The size test keeps the index in range. With an origin ending in "app", a uri going on as
    // "apple/" has "l" where the slash must be.
    return uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/';
}

bool is_page_document_uri(std::string_view origin, std::string_view uri)
{
    if (!is_app_uri(origin, uri)) {
        return false;
    }
    const std::string_view rest = uri.substr(origin.size() + 1);
    // Only the fragment is cut: "index.html#a" matches, while "index.html?a" does not, although
    // path_below() drops the query for resources.
    const std::string_view path = rest.substr(0, rest.find('#'));
    return path.empty() || path == start_page;
}

bool is_trusted_message_source(std::string_view origin, std::string_view source)
{
    return is_app_uri(origin, source);
}

PageResponse page_resource_response(
    std::span<const EmbeddedAsset> assets, std::string_view policy, std::string_view origin, std::string_view uri)
{
    // Starts out as the 404 answer, which the early returns hand back unchanged.
    PageResponse response;
    if (!is_app_uri(origin, uri)) {
        return response;
    }
    std::string_view path = path_below(origin, uri);
    if (path.empty()) {
        path = start_page;
    }
    auto file = find_page_file(assets, path);
    if (!file) {
        return response;
    }
    response.status = 200;
    response.reason = "OK";
    response.content_type = std::string(file->content_type);
    response.headers = page_response_headers(response.content_type, policy);
    response.body = std::move(file->content);
    return response;
}

std::string header_block(const PageResponse& response)
{
    std::string block;
    if (!response.content_type.empty()) {
        block = "Content-Type: " + response.content_type + "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        block += name + ": " + value + "\r\n";
    }
    return block;
}

} // namespace slv
