// Prints the Content-Security-Policy the window sends with a page, so the page tests serve the
// page under the program's own policy rather than a copy of its rules.
//
//     page_policy SETTINGS.json PAGE.html
//
// SETTINGS.json holds the page's addresses under the deployment file's key names.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/content_security_policy.h"

namespace {

std::string read_all(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: page_policy SETTINGS.json PAGE.html\n");
        return 2;
    }
    const auto json = nlohmann::json::parse(read_all(argv[1]), nullptr, false);
    if (!json.is_object()) {
        std::fprintf(stderr, "page_policy: %s is no JSON object\n", argv[1]);
        return 2;
    }
    const auto text = [&json](const char* key) { return json.value(key, std::string()); };
    slv::PageSettings page;
    page.background_url = text("background_url");
    page.video_url = text("video_url");
    page.gallery_base_url = text("gallery_base_url");
    page.icon_font_css_url = text("icon_font_css_url");
    page.web_font_css_url = text("web_font_css_url");
    page.font_hosts = text("font_hosts");
    std::printf("%s\n", slv::build_content_security_policy(page, read_all(argv[2])).c_str());
    return 0;
}
