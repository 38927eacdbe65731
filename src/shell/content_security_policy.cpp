/*
 * Builds the Content-Security-Policy text for a page and the response headers that carry it. The
 * HTML is searched through a lower-case copy for its first inline script and first style block,
 * and the exact text of each is hashed with SHA-256 and written as a base64 source. Addresses from
 * the page settings are filtered before they join the style, font, image and media directives. The
 * functions keep no state between calls, so the policy follows from the settings and the HTML
 * passed in.
 */
#include "shell/content_security_policy.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/text.h"
#include "platform/sha256.h"

namespace slv {

namespace {

// Packs three bytes into 24 bits and emits four 6-bit letters; a short last group is padded with
// '='. The single byte 0x61 gives group 0x610000, so indexes 24 and 16, and the result "YQ==". A
// 32-byte digest ends in a two-byte group and so gives 44 characters with one '='.
std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = bytes.size() - at;
        std::uint32_t group = static_cast<std::uint32_t>(bytes[at]) << 16;
        if (left > 1) {
            group |= static_cast<std::uint32_t>(bytes[at + 1]) << 8;
        }
        if (left > 2) {
            group |= bytes[at + 2];
        }
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

// Finds `<name` as a tag start (followed by white space, '>' or '/'), ignoring ASCII case.
std::size_t find_tag(std::string_view lower_html, std::string_view name, std::size_t from)
{
    std::string open(1, '<');
    open += name;
    for (std::size_t at = lower_html.find(open, from); at != std::string_view::npos;
         at = lower_html.find(open, at + 1)) {
        // Checking the character after the name keeps "<scripts>" from matching "script"; a name
        // that ends the text is no match either.
        const std::size_t next = at + open.size();
        if (next < lower_html.size()) {
            const char c = lower_html[next];
            if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                return at;
            }
        }
    }
    return std::string_view::npos;
}

// Expects the tag from its '<' on, already in lower case; that leading '<' is why reading the
// character before a match stays in range. White space must come before "src" and '=' after it, so
// "data-src=" and "srcset=" do not count.
bool has_src_attribute(std::string_view lower_tag)
{
    for (std::size_t at = lower_tag.find("src"); at != std::string_view::npos;
         at = lower_tag.find("src", at + 1)) {
        const char before = lower_tag[at - 1];
        if (before != ' ' && before != '\t' && before != '\n' && before != '\r' && before != '\f') {
            continue;
        }
        std::size_t after = at + 3;
        while (after < lower_tag.size() && (lower_tag[after] == ' ' || lower_tag[after] == '\t')) {
            ++after;
        }
        if (after < lower_tag.size() && lower_tag[after] == '=') {
            return true;
        }
    }
    return false;
}

// Positions are found in `lower` but cut from `html`, so both must have the same length; the
// returned text keeps its original case, which the hash depends on. With `skip_with_src` a tag
// that loads a file is passed over and the search goes on. An unclosed tag or block ends the
// search with nothing.
std::optional<std::string> first_block(
    std::string_view html, std::string_view lower, std::string_view name, bool skip_with_src)
{
    const std::string close = "</" + std::string(name);
    for (std::size_t at = find_tag(lower, name, 0); at != std::string_view::npos;
         at = find_tag(lower, name, at + 1)) {
        const std::size_t tag_end = lower.find('>', at);
        if (tag_end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::size_t body_end = lower.find(close, tag_end + 1);
        if (body_end == std::string_view::npos) {
            return std::nullopt;
        }
        if (skip_with_src && has_src_attribute(lower.substr(at, tag_end - at))) {
            continue;
        }
        return std::string(html.substr(tag_end + 1, body_end - tag_end - 1));
    }
    return std::nullopt;
}

// A page address made fit for a source list: no query or fragment (the policy matches paths
// only), and nothing that would break the header. Empty when it cannot be used.
std::string source_of(std::string_view url)
{
    url = url.substr(0, url.find_first_of("?#"));
    if (!(url.starts_with("https://") || url.starts_with("http://"))) {
        return {};
    }
    // A ';' would end the directive, a ',' the whole policy, and a quote could form a keyword. The
    // cast keeps bytes above 127 from comparing as negative where char is signed, which would
    // refuse them along with spaces and control characters.
    for (const char c : url) {
        if (c == ';' || c == ',' || c == '\'' || static_cast<unsigned char>(c) <= ' ') {
            return {};
        }
    }
    return std::string(url);
}

std::vector<std::string> split_spaces(std::string_view text)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(' ', at);
        const std::string_view part
            = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!part.empty()) {
            parts.emplace_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    return parts;
}

// `directive` must already hold its name, since each source is added with a leading space. An
// address that source_of refuses is left out and the others still go in.
void append_sources(std::string& directive, const std::vector<std::string>& urls)
{
    for (const auto& url : urls) {
        const std::string source = source_of(url);
        if (!source.empty()) {
            directive += ' ';
            directive += source;
        }
    }
}

} // namespace

InlineBlocks find_inline_blocks(std::string_view html)
{
    const std::string lower = to_lower_ascii(html);
    InlineBlocks blocks;
    blocks.script = first_block(html, lower, "script", true).value_or("");
    blocks.style = first_block(html, lower, "style", false).value_or("");
    return blocks;
}

std::string csp_hash_source(std::string_view text)
{
    return "'sha256-" + base64_encode(platform::sha256(text)) + "'";
}

std::string build_content_security_policy(const PageSettings& page, std::string_view html)
{
    const InlineBlocks blocks = find_inline_blocks(html);
    const std::vector<std::string> font_hosts = split_spaces(page.font_hosts);

    std::string script = "script-src " + csp_hash_source(blocks.script);
    std::string style = "style-src " + csp_hash_source(blocks.style);
    append_sources(style, {page.icon_font_css_url, page.web_font_css_url});
    append_sources(style, font_hosts);
    std::string font = "font-src 'self' data:";
    append_sources(font, font_hosts);
    std::string img = "img-src 'self' data:";
    append_sources(img, {page.background_url, page.gallery_base_url});
    std::string media = "media-src 'self'";
    append_sources(media, {page.video_url});

    // 'none' as the default covers the fetch directives not listed here. base-uri and form-action
    // do not fall back to default-src, so they have to be named.
    return "default-src 'none'; " + script + "; " + style + "; " + font + "; " + img + "; " + media
        + "; connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; "
          "base-uri 'none'; form-action 'none'";
}

std::vector<std::pair<std::string, std::string>> page_response_headers(std::string_view /*content_type*/,
                                                                      std::string_view policy)
{
    // nosniff holds the browser to the declared content type, and no-store keeps the response out
    // of its cache.
    return {{"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-store"},
            {"Content-Security-Policy", std::string(policy)}};
}

} // namespace slv
