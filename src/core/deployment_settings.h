// What a deployment supplies to the program: server addresses, keys, the page's addresses.
// Built once at start from the build's deployment file (builtin_deployment) and passed, read-only,
// to those who need it; tests build their own. Never print or log these values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace slv {

struct PageSettings {
    std::string website_url;
    std::string discord_invite_url;
    std::string tiktok_url;
    std::string tiktok_handle;
    std::string background_url;
    std::string video_url;
    std::string gallery_base_url; // images are gallery_base_url + "1.png" ... "6.png"
    std::string icon_font_css_url;
    std::string web_font_css_url;
    std::string font_hosts; // space-separated origins the font style sheets and files come from
};

struct DeploymentSettings {
    std::string update_host;        // host[:port] of the update server, always HTTPS
    std::string register_endpoint;  // full address of the launcher service's registration call
    std::string launcher_key;       // sent as X-Launcher-Key
    std::string discord_bot_token;
    std::string alert_channel_id;
    std::string discord_api_base;   // for example https://discord.com/api/v10
    std::string client_argument;    // fixed second argument of the SA-MP client
    // The minisign public key that game releases must be signed with (its base64 line or its
    // file's text); empty when the deployment's releases are not signed.
    std::string release_public_key;
    // What its releases name as their channel; empty for the usual one, the update host and path
    // (a community that reaches one update server by two names gives the name it signs for).
    std::string release_channel;
    // Local development stack only: a CA to trust beside the system store, and the stack's
    // server certificate for the web view (which cannot be given a CA).
    std::string extra_ca_file;
    std::string page_tls_certificate_file;
    // The local stack's release key, which it makes when it first starts: read from this file
    // at run time when release_public_key is empty.
    std::string release_public_key_file;
    PageSettings page;
};

// The settings this program was built with.
[[nodiscard]] DeploymentSettings builtin_deployment();

// The program's mask byte for built-in values.
inline constexpr std::uint8_t builtin_mask_byte = SLV_MASK_BYTE;

// XORs every byte with the mask byte and decodes the result as UTF-8; not valid UTF-8 gives "".
[[nodiscard]] std::string unmask_builtin(std::span<const std::uint8_t> masked);

} // namespace slv
