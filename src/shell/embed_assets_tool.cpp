// Build-time tool: turns a folder of page files into a C++ source file holding each file
// compressed with zlib, so the program serves its page from memory and reads nothing from disk.
// It also fills in the page's deployment tokens and turns the window icon PNG into raw RGBA.
//
//   slv_embed_assets assets <folder> <values file> <function name> <output.cpp>
//   slv_embed_assets icon <png file or "-"> <size> <function name> <output.cpp>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message)
{
    std::cerr << "slv_embed_assets: " << message << '\n';
    std::exit(1);
}

std::string read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        die("cannot read " + path.string());
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes only when the content changed, so an unchanged page does not rebuild the program.
void write_if_changed(const fs::path& path, const std::string& content)
{
    std::error_code ec;
    if (fs::exists(path, ec) && read_whole(path) == content) {
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        die("cannot write " + path.string());
    }
}

std::string content_type_for(const fs::path& path)
{
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
    };
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::string compress(const std::string& data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), Z_BEST_COMPRESSION)
        != Z_OK) {
        die("compression failed");
    }
    out.resize(size);
    return out;
}

void append_bytes(std::string& out, const std::string& bytes)
{
    std::size_t column = 0;
    for (const char c : bytes) {
        out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += ',';
        if (++column % 32 == 0) {
            out += '\n';
        }
    }
}

// Replaces every %%SLV_PAGE_<KEY>%% token; a token without a value stops the build, so a page
// can never ship with a placeholder in it.
std::string fill_tokens(
    std::string text, const std::map<std::string, std::string>& values, const fs::path& file)
{
    static const std::string open = "%%SLV_PAGE_";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t start = text.find(open, pos);
        if (start == std::string::npos) {
            out.append(text, pos);
            break;
        }
        const std::size_t end = text.find("%%", start + open.size());
        if (end == std::string::npos) {
            die("unterminated page token in " + file.string());
        }
        const std::string key = text.substr(start + open.size(), end - start - open.size());
        const auto it = values.find(key);
        if (it == values.end()) {
            die("unknown page token " + key + " in " + file.string());
        }
        out.append(text, pos, start - pos);
        out += it->second;
        pos = end + 2;
    }
    return out;
}

std::map<std::string, std::string> read_values(const fs::path& path)
{
    std::map<std::string, std::string> values;
    std::istringstream in(read_whole(path));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            values[line.substr(0, tab)] = line.substr(tab + 1);
        }
    }
    return values;
}

int embed_folder(
    const fs::path& root, const fs::path& values_file, const std::string& function, const fs::path& output)
{
    const auto values = read_values(values_file);
    std::vector<fs::path> files;
    if (fs::is_directory(root)) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());

    std::string out
        = "// Generated by slv_embed_assets; do not edit.\n#include \"shell/embedded_assets.h\"\n\n"
          "namespace slv {\n\nnamespace {\n\n";
    std::string table;
    std::size_t index = 0;
    for (const auto& file : files) {
        const std::string name = fs::relative(file, root).generic_string();
        std::string data = read_whole(file);
        const std::string ext = file.extension().string();
        if (ext == ".html" || ext == ".htm") {
            data = fill_tokens(std::move(data), values, file);
        }
        const std::string packed = compress(data);
        out += "const unsigned char asset_" + std::to_string(index) + "[] = {\n";
        append_bytes(out, packed);
        out += "};\n\n";
        table += "    {\"" + name + "\", \"" + content_type_for(file) + "\", {asset_" + std::to_string(index)
            + ", sizeof asset_" + std::to_string(index) + "}, " + std::to_string(data.size()) + "},\n";
        ++index;
    }
    if (index == 0) {
        out += "const EmbeddedAsset* const assets = nullptr;\n\n} // namespace\n\n";
        out += "std::span<const EmbeddedAsset> " + function
            + "()\n{\n    return {};\n}\n\n} // namespace slv\n";
    } else {
        out += "const EmbeddedAsset assets[] = {\n" + table + "};\n\n} // namespace\n\n";
        out += "std::span<const EmbeddedAsset> " + function
            + "()\n{\n    return assets;\n}\n\n} // namespace slv\n";
    }
    write_if_changed(output, out);
    return 0;
}

std::uint32_t be32(const std::string& s, std::size_t at)
{
    return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24)
        | (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16)
        | (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8)
        | std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}

// Decodes an 8-bit RGB or RGBA, non-interlaced PNG into RGBA rows.
std::string decode_png_rgba(const std::string& png, std::uint32_t& width, std::uint32_t& height)
{
    if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        die("icon is not a PNG file");
    }
    std::string idat;
    unsigned channels = 0;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = be32(png, at);
        const std::string type = png.substr(at + 4, 4);
        if (at + 12 + length > png.size()) {
            die("truncated PNG chunk");
        }
        const std::string body = png.substr(at + 8, length);
        if (type == "IHDR") {
            width = be32(body, 0);
            height = be32(body, 4);
            const int depth = static_cast<unsigned char>(body[8]);
            const int colour = static_cast<unsigned char>(body[9]);
            const int interlace = static_cast<unsigned char>(body[12]);
            if (depth != 8 || (colour != 6 && colour != 2) || interlace != 0) {
                die("icon PNG must be 8-bit RGB or RGBA, not interlaced");
            }
            channels = colour == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            idat += body;
        } else if (type == "IEND") {
            break;
        }
        at += 12 + length;
    }
    if (channels == 0 || width == 0 || height == 0 || width > 4096 || height > 4096) {
        die("icon PNG has no usable header");
    }
    const std::size_t stride = std::size_t{width} * channels;
    uLongf raw_size = static_cast<uLongf>((stride + 1) * height);
    std::string raw(raw_size, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
            reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size()))
            != Z_OK
        || raw_size != raw.size()) {
        die("icon PNG data is damaged");
    }
    std::vector<unsigned char> prev(stride, 0);
    std::vector<unsigned char> row(stride);
    std::string rgba;
    rgba.reserve(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const unsigned char*>(raw.data()) + y * (stride + 1);
        const int filter = line[0];
        for (std::size_t x = 0; x < stride; ++x) {
            const int a = x >= channels ? row[x - channels] : 0;
            const int b = prev[x];
            const int c = x >= channels ? prev[x - channels] : 0;
            int predictor = 0;
            switch (filter) {
            case 0:
                predictor = 0;
                break;
            case 1:
                predictor = a;
                break;
            case 2:
                predictor = b;
                break;
            case 3:
                predictor = (a + b) / 2;
                break;
            case 4: {
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                break;
            }
            default:
                die("icon PNG uses an unknown filter");
            }
            row[x] = static_cast<unsigned char>((line[1 + x] + predictor) & 0xff);
        }
        for (std::uint32_t x = 0; x < width; ++x) {
            for (unsigned k = 0; k < 3; ++k) {
                rgba += static_cast<char>(row[x * channels + k]);
            }
            rgba += static_cast<char>(channels == 4 ? row[x * channels + 3] : 255);
        }
        prev = row;
    }
    return rgba;
}

int embed_icon(
    const std::string& png_file, unsigned size, const std::string& function, const fs::path& output)
{
    std::string rgba;
    if (png_file == "-") {
        // No artwork yet: a plain gold square keeps the build going.
        for (unsigned i = 0; i < size * size; ++i) {
            rgba += "\xff\xd7\x00\xff";
        }
    } else {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        rgba = decode_png_rgba(read_whole(png_file), width, height);
        if (width != size || height != size) {
            die("icon PNG is " + std::to_string(width) + "x" + std::to_string(height) + ", expected "
                + std::to_string(size) + "x" + std::to_string(size));
        }
    }
    std::string out
        = "// Generated by slv_embed_assets; do not edit.\n#include <cstdint>\n#include <span>\n\n"
          "namespace slv {\n\nnamespace {\n\nconst std::uint8_t pixels[] = {\n";
    append_bytes(out, rgba);
    out += "};\n\n} // namespace\n\nstd::span<const std::uint8_t> " + function
        + "()\n{\n    return pixels;\n}\n\n"
          "} // namespace slv\n";
    write_if_changed(output, out);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 6 && args[1] == "assets") {
        return embed_folder(args[2], args[3], args[4], args[5]);
    }
    if (args.size() == 6 && args[1] == "icon") {
        return embed_icon(args[2], static_cast<unsigned>(std::stoul(args[3])), args[4], args[5]);
    }
    die("usage: slv_embed_assets assets <folder> <values> <function> <out.cpp> | icon <png|-> <size> "
        "<function> <out.cpp>");
}
