/*
 * Checks the Content-Security-Policy text built from a page's settings and its HTML. The HTML
 * decides which inline script and style are admitted by hash, and the settings add outside
 * addresses to the style, font, image and media directives. The tests compare the complete text,
 * so the order of directives, the spacing and the fixed ending are all part of what they hold in
 * place.
 */
#include "shell/content_security_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace slv {
namespace {

// The source expected where no inline block is admitted. The two below belong to the blocks "go()"
// and "body{margin:0}".
constexpr const char* empty_hash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
constexpr const char* go_hash = "'sha256-5KYv+PUboo5h+0+YAtGRPbwv5d/QxzHslP4YGnUaxRw='";
constexpr const char* style_hash = "'sha256-IAdwN3biDCQ3brrgp1m8kBEsPQYyqfREKOEfeoREopc='";
// The end of every policy expected here; neither the settings nor the HTML changes it.
constexpr const char* fixed_tail = "; connect-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
                                   "object-src 'none'; base-uri 'none'; form-action 'none'";

// Which inline blocks the policy admits: the first script without a source and the first style,
// found whatever the tags' letter case, and nothing when a block is not closed.
TEST(ContentSecurityPolicy, AdmitsTheFirstInlineScriptAndStyleByHash)
{
    struct Case {
        const char* html;
        const char* script_hash;
        const char* style_hash;
    };
    // A script with a source is passed over even when a tab and spaces surround the attribute,
    // while "data-x" does not count as one. "<scripts>" is a different tag. In the third case go()
    // is admitted and the later evil() is not.
    const Case cases[] = {
        {"<html><style>body{margin:0}</style><script>go()</script></html>", go_hash, style_hash},
        {"<SCRIPT>go()</SCRIPT><Style>body{margin:0}</sTyle>", go_hash, style_hash},
        {"<script src=\"a.js\"></script><script>go()</script><script>evil()</script>", go_hash, empty_hash},
        {"<script\tsrc = 'a.js'></script><script data-x>go()</script>", go_hash, empty_hash},
        {"<scripts>go()</scripts><script>go()", empty_hash, empty_hash},
        {"<style>body{margin:0}</style><style>evil{}</style>", empty_hash, style_hash},
        {"", empty_hash, empty_hash},
    };
    for (const auto& c : cases) {
        const std::string policy = build_content_security_policy(PageSettings{}, c.html);
        EXPECT_EQ(policy,
            std::string("default-src 'none'; script-src ") + c.script_hash + "; style-src " + c.style_hash
                + "; font-src 'self' data:; img-src 'self' data:; media-src 'self'" + fixed_tail)
            << c.html;
    }
}

// The deployment's page addresses go into their directives as paths; what would widen or break
// the header is left out.
TEST(ContentSecurityPolicy, AllowsThePageAddressesAndNothingThatBreaksTheHeader)
{
    PageSettings page;
    // The query and the fragment are dropped: "bg.jpg?v=2#top" appears in the policy as "bg.jpg".
    page.background_url = "https://cdn.example/media/bg.jpg?v=2#top";
    page.gallery_base_url = "https://cdn.example/gallery/";
    page.video_url = "https://video.example/clip.mp4";
    page.icon_font_css_url = "https://fonts.example/icons.css";
    page.web_font_css_url = "javascript:alert(1)";
    // Split at spaces, with each entry judged by itself. The first two hosts stay and go into both
    // style-src and font-src. The quoted keyword is dropped, and so is the entire last entry,
    // because its semicolon would start a new directive.
    page.font_hosts = "  https://fonts.example   https://files.example 'unsafe-inline' https://x.example;script-src ";
    page.website_url = "https://site.example/"; // a link, not a resource: no directive names it

    EXPECT_EQ(build_content_security_policy(page, "<script>go()</script>"),
        std::string("default-src 'none'; script-src ") + go_hash + "; style-src " + empty_hash
            + " https://fonts.example/icons.css https://fonts.example https://files.example; "
              "font-src 'self' data: https://fonts.example https://files.example; "
              "img-src 'self' data: https://cdn.example/media/bg.jpg https://cdn.example/gallery/; "
              "media-src 'self' https://video.example/clip.mp4"
            + fixed_tail);

    PageSettings broken;
    // A space separates sources in a policy, so this address would be read as two and is left out.
    broken.video_url = "https://video.example/a b.mp4";
    broken.background_url = "https://cdn.example/x';script-src *";
    // Plain http is accepted, so this is the one address of the three that appears in the result.
    broken.gallery_base_url = "http://plain.example/g/";
    EXPECT_EQ(build_content_security_policy(broken, ""),
        std::string("default-src 'none'; script-src ") + empty_hash + "; style-src " + empty_hash
            + "; font-src 'self' data:; img-src 'self' data: http://plain.example/g/; media-src 'self'" + fixed_tail);
}

} // namespace
} // namespace slv
