#include "shell/content_security_policy.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/text.h"

namespace slv {

namespace {

// SHA-256 (FIPS 180-4), here so the policy is the same on both systems without a crypto library.
std::array<std::uint8_t, 32> sha256(std::string_view data)
{
    static constexpr std::array<std::uint32_t, 64> k = {0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b,
        0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc,
        0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1,
        0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08,
        0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814,
        0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::array<std::uint32_t, 8> h
        = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string message(data);
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    message.push_back(static_cast<char>(0x80));
    while (message.size() % 64 != 56) {
        message.push_back('\0');
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        message.push_back(static_cast<char>((bits >> shift) & 0xff));
    }
    const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (std::size_t block = 0; block < message.size(); block += 64) {
        std::array<std::uint32_t, 64> w{};
        for (std::size_t i = 0; i < 16; ++i) {
            w[i] = 0;
            for (std::size_t j = 0; j < 4; ++j) {
                w[i] = (w[i] << 8) | static_cast<std::uint8_t>(message[block + i * 4 + j]);
            }
        }
        for (std::size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        auto v = h;
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
            const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const std::uint32_t t2 = s0 + maj;
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (std::size_t i = 0; i < 8; ++i) {
            h[i] += v[i];
        }
    }
    std::array<std::uint8_t, 32> digest{};
    for (std::size_t i = 0; i < 32; ++i) {
        digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    }
    return digest;
}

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
    return "'sha256-" + base64_encode(sha256(text)) + "'";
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

    return "default-src 'none'; " + script + "; " + style + "; " + font + "; " + img + "; " + media
        + "; connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; "
          "base-uri 'none'; form-action 'none'";
}

std::vector<std::pair<std::string, std::string>> page_response_headers(std::string_view /*content_type*/,
                                                                      std::string_view policy)
{
    return {{"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-store"},
            {"Content-Security-Policy", std::string(policy)}};
}

} // namespace slv
