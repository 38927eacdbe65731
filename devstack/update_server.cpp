#include "devstack/update_server.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "devstack/demo_package.h"
#include "devstack/media.h"
#include "devstack/stack_config.h"
#include "platform/files.h"

namespace slv::devstack {

namespace {

namespace fs = std::filesystem;

constexpr const char* fontawesome_package = "@fortawesome/fontawesome-free";
constexpr const char* jakarta_package = "@fontsource/plus-jakarta-sans";
constexpr std::size_t file_piece = 64 * 1024;

void not_found(httplib::Response& res)
{
    res.status = 404;
    res.set_content("Not Found", "text/plain; charset=utf-8");
}

// Streams a file with its length announced, so the launcher sees Content-Length and the video
// can be fetched in ranges. The file is opened per request: a publish that replaces it while a
// download runs does not disturb that download.
// A rate above zero (KiB a second) paces the pieces.
void serve_file(httplib::Response& res, const fs::path& path, const std::string& content_type,
                std::uint16_t rate_kib = 0)
{
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!*in || ec) {
        not_found(res);
        return;
    }
    res.set_content_provider(static_cast<std::size_t>(size), content_type,
                             [in, rate_kib](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t piece_size = rate_kib == 0 ? file_piece : std::size_t{rate_kib} * 1024 / 10;
                                 if (rate_kib != 0) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 }
                                 std::string piece(std::min(length, std::max<std::size_t>(piece_size, 1)), '\0');
                                 in->clear();
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
                                 const auto got = static_cast<std::size_t>(in->gcount());
                                 if (got == 0) {
                                     return false;
                                 }
                                 return sink.write(piece.data(), got);
                             });
}

void serve_text_file(httplib::Response& res, const fs::path& path)
{
    auto text = platform::read_file(path);
    if (!text) {
        not_found(res);
        return;
    }
    res.set_content(*text, "text/plain; charset=utf-8");
}

std::string small_page(const std::string& title, const std::string& body)
{
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title><style>body{font-family:sans-serif;background:#14101f;color:#eee;margin:3em}"
           "a{color:#f9a66c}</style></head><body><h1>" + title + "</h1>" + body + "</body></html>";
}

} // namespace

Result<void> check_font_packages(const fs::path& node_modules_dir)
{
    for (const char* package : {fontawesome_package, jakarta_package}) {
        if (!platform::is_directory(node_modules_dir / package)) {
            return fail(std::string("the font package ") + package + " is missing from " + node_modules_dir.string() +
                        "; run `npm ci` in the source folder first");
        }
    }
    return {};
}

void add_update_routes(httplib::Server& server, const UpdateContent& content)
{
    const PackageFiles package = PackageFiles::in(content.state_dir);
    const MediaFiles media = MediaFiles::in(content.state_dir);

    server.Get("/PC-Update1.5/version_gta.txt",
               [package](const httplib::Request&, httplib::Response& res) { serve_text_file(res, package.version_file); });
    server.Get("/PC-Update1.5/gtasa.zip", [package, rate = content.package_rate_kib](const httplib::Request&,
                                                                                     httplib::Response& res) {
        serve_file(res, package.package_zip, "application/zip", rate);
    });
    server.Get("/PC-Update1.5/samp.dll", [package](const httplib::Request&, httplib::Response& res) {
        serve_file(res, package.samp_dll, "application/octet-stream");
    });
    server.Get("/PC-Update1.5/modloader.txt",
               [package](const httplib::Request&, httplib::Response& res) { serve_text_file(res, package.modloader_file); });
    server.Get("/PC-Update1.5/ipdanport.txt", [port = content.query_port, delay = content.address_delay_seconds](
                                                  const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::seconds(delay));
        res.set_content(std::string(loopback_address) + ":" + std::to_string(port) + "\n", "text/plain; charset=utf-8");
    });

    server.Get("/media/background.jpg", [media](const httplib::Request&, httplib::Response& res) {
        serve_file(res, media.background, "image/jpeg");
    });
    server.Get("/webvideo.mp4",
               [media](const httplib::Request&, httplib::Response& res) { serve_file(res, media.video, "video/mp4"); });
    server.Get(R"(/gallery/([1-6])\.png)", [media](const httplib::Request& req, httplib::Response& res) {
        serve_file(res, media.gallery_dir / (req.matches[1].str() + ".png"), "image/png");
    });

    server.set_mount_point("/fonts/fontawesome", (content.node_modules_dir / fontawesome_package).string());
    server.set_mount_point("/fonts/plus-jakarta-sans", (content.node_modules_dir / jakarta_package).string());
    server.set_file_extension_and_mimetype_mapping("css", "text/css");
    server.set_file_extension_and_mimetype_mapping("woff2", "font/woff2");
    server.set_file_extension_and_mimetype_mapping("woff", "font/woff");
    server.set_file_extension_and_mimetype_mapping("ttf", "font/ttf");
    // The page comes from the launcher's own scheme, so its font requests are cross-origin; only
    // the font files, served from these mount points, are opened to every origin.
    server.set_file_request_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
    });

    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(small_page("Solvane Roleplay",
                                   "<p>The community's website, as served by the local development stack.</p>"
                                   "<p><a href=\"/discord\">Discord</a> &middot; <a href=\"/tiktok\">TikTok</a></p>"),
                        "text/html; charset=utf-8");
    });
    server.Get("/discord", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(small_page("Solvane Roleplay on Discord",
                                   "<p>In a real deployment this address is the community's Discord invite.</p>"),
                        "text/html; charset=utf-8");
    });
    server.Get("/tiktok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(small_page("@solvaneroleplay",
                                   "<p>In a real deployment this address is the community's TikTok page.</p>"),
                        "text/html; charset=utf-8");
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty() && !res.content_provider_) {
            res.set_content("Not Found", "text/plain; charset=utf-8");
        }
    });
}

} // namespace slv::devstack
