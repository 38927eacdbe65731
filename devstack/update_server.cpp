#include "devstack/update_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <optional>
#include <thread>

#include <sys/stat.h>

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

// The validators nginx gives a static file, so that the launcher can resume a download and fetch
// an update by difference against the stack as against a community's server. The ETag is strong
// and changes with any replacement of the file (its identity, size and modification time to the
// nanosecond: a publish within the same second still counts).
struct Validators {
    std::string etag;
    std::string last_modified;
};

std::optional<Validators> validators_of(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    char etag[96];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx%09lx\"", static_cast<unsigned long long>(st.st_ino),
        static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtim.tv_sec),
        static_cast<unsigned long>(st.st_mtim.tv_nsec));
    std::tm utc{};
    ::gmtime_r(&st.st_mtim.tv_sec, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return Validators{etag, date};
}

// If-Range names the copy the client holds part of: only when it is still the one served do its
// ranges apply (a strong ETag, or the exact Last-Modified date, as nginx compares them).
bool if_range_holds(const httplib::Request& req, const Validators& current)
{
    if (!req.has_header("If-Range")) {
        return true;
    }
    const std::string held = req.get_header_value("If-Range");
    return held == current.etag || held == current.last_modified;
}

struct MultipartBody {
    std::string boundary;
    std::string text;
};

// Several ranges of a file as one multipart/byteranges body, laid out as nginx lays it out.
// None when a range cannot be satisfied; the caller then sends the whole file.
std::optional<MultipartBody> multipart_ranges(
    std::ifstream& in, const httplib::Ranges& ranges, std::uint64_t size, const std::string& content_type)
{
    static std::atomic<std::uint64_t> counter{0};
    MultipartBody body{"slv-devstack-" + std::to_string(++counter), {}};
    for (const auto& [first, last] : ranges) {
        std::uint64_t begin = 0;
        std::uint64_t end = 0; // inclusive
        if (first < 0) { // the last `last` bytes
            if (last <= 0 || size == 0) {
                return std::nullopt;
            }
            begin = size - std::min<std::uint64_t>(size, static_cast<std::uint64_t>(last));
            end = size - 1;
        } else {
            begin = static_cast<std::uint64_t>(first);
            end = last < 0 ? size - 1 : std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size - 1);
            if (begin >= size || begin > end) {
                return std::nullopt;
            }
        }
        std::string piece(static_cast<std::size_t>(end - begin + 1), '\0');
        in.clear();
        in.seekg(static_cast<std::streamoff>(begin));
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (static_cast<std::size_t>(in.gcount()) != piece.size()) {
            return std::nullopt;
        }
        body.text += "\r\n--" + body.boundary + "\r\nContent-Type: " + content_type + "\r\nContent-Range: bytes "
            + std::to_string(begin) + "-" + std::to_string(end) + "/" + std::to_string(size) + "\r\n\r\n" + piece;
    }
    body.text += "\r\n--" + body.boundary + "--\r\n";
    return body;
}

// Streams a file with its length and validators announced, so the launcher sees Content-Length
// and can resume or fetch ranges; one range comes as a 206, several as multipart/byteranges, as
// nginx sends them. The file is opened per request: a publish that replaces it while a download
// runs does not disturb that download.
// A rate above zero (KiB a second) paces the pieces.
void serve_file(const httplib::Request& req, httplib::Response& res, const fs::path& path,
                const std::string& content_type, std::uint16_t rate_kib = 0)
{
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    const auto validators = validators_of(path);
    if (!*in || ec || !validators) {
        not_found(res);
        return;
    }
    res.set_header("ETag", validators->etag);
    res.set_header("Last-Modified", validators->last_modified);
    // cpp-httplib applies a request's ranges itself after the handler; taking them away leaves the
    // answer as the handler made it.
    auto& ranges = const_cast<httplib::Request&>(req).ranges; // NOLINT(cppcoreguidelines-pro-type-const-cast)
    if (!if_range_holds(req, *validators)) {
        ranges.clear(); // another copy than the client's: the whole file, with 200
    }
    if (ranges.size() > 1) {
        // cpp-httplib's own multipart answer of a streamed file names a total length of 0 in
        // every part, which no client can use.
        auto body = multipart_ranges(*in, ranges, static_cast<std::uint64_t>(size), content_type);
        ranges.clear();
        if (body) {
            res.status = 206;
            res.set_content(body->text, "multipart/byteranges; boundary=" + body->boundary);
            return;
        }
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
    server.Get("/PC-Update1.5/gtasa.zip", [package, rate = content.package_rate_kib](const httplib::Request& req,
                                                                                     httplib::Response& res) {
        serve_file(req, res, package.package_zip, "application/zip", rate);
    });
    server.Get("/PC-Update1.5/samp.dll", [package](const httplib::Request& req, httplib::Response& res) {
        serve_file(req, res, package.samp_dll, "application/octet-stream");
    });
    server.Get("/PC-Update1.5/release.json", [package](const httplib::Request& req, httplib::Response& res) {
        serve_file(req, res, package.release_manifest, "application/json");
    });
    server.Get("/PC-Update1.5/release.json.minisig", [package](const httplib::Request& req, httplib::Response& res) {
        serve_file(req, res, package.release_signature, "text/plain; charset=utf-8");
    });
    // The launcher's own files that a release names (publish --launcher-*): plain names only, so
    // nothing outside the published folder can be asked for.
    server.Get(R"(/PC-Update1.5/([A-Za-z0-9][A-Za-z0-9._+~-]*\.(exe|deb)))",
               [package, rate = content.package_rate_kib](const httplib::Request& req, httplib::Response& res) {
                   const fs::path file = package.release_manifest.parent_path() / req.matches[1].str();
                   if (!platform::is_regular_file(file)) {
                       not_found(res);
                       return;
                   }
                   serve_file(req, res, file, "application/octet-stream", rate);
               });
    // An apt repository that `slv-admin apt-repo STATE/apt ...` made, so that a Debian launcher's
    // update can be tried against the stack: every path part a plain name (no "." or ".."), so
    // nothing outside that folder can be asked for.
    server.Get(R"(/apt/((?:[A-Za-z0-9_+~-][A-Za-z0-9._+~-]*/)*[A-Za-z0-9_+~-][A-Za-z0-9._+~-]*))",
               [apt = content.state_dir / "apt"](const httplib::Request& req, httplib::Response& res) {
                   const fs::path file = apt / req.matches[1].str();
                   if (!platform::is_regular_file(file)) {
                       not_found(res);
                       return;
                   }
                   serve_file(req, res, file, "application/octet-stream");
               });
    server.Get("/PC-Update1.5/modloader.txt",
               [package](const httplib::Request&, httplib::Response& res) { serve_text_file(res, package.modloader_file); });
    server.Get("/PC-Update1.5/ipdanport.txt", [port = content.query_port, delay = content.address_delay_seconds](
                                                  const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::seconds(delay));
        res.set_content(std::string(loopback_address) + ":" + std::to_string(port) + "\n", "text/plain; charset=utf-8");
    });

    server.Get("/media/background.jpg", [media](const httplib::Request& req, httplib::Response& res) {
        serve_file(req, res, media.background, "image/jpeg");
    });
    server.Get("/webvideo.mp4",
               [media](const httplib::Request& req, httplib::Response& res) { serve_file(req, res, media.video, "video/mp4"); });
    server.Get(R"(/gallery/([1-6])\.png)", [media](const httplib::Request& req, httplib::Response& res) {
        serve_file(req, res, media.gallery_dir / (req.matches[1].str() + ".png"), "image/png");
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
