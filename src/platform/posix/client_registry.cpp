#include "platform/client_registry.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/text.h"
#include "platform/paths.h"
#include "platform/posix/spawn.h"
#include "platform/posix/wine.h"
#include "platform/system_error.h"

namespace slv::platform {

namespace {

constexpr std::string_view nul_in_setting_message
    = "The SA-MP client's settings cannot hold a NUL character; check the name typed.";

// A first use creates the prefix, which takes several seconds; a running wineserver answers in
// well under one. A tool that has not answered after this long will not.
constexpr std::chrono::seconds registry_tool_limit{120};

// Wine's drive letters are links in the prefix's dosdevices folder ("z:" -> "/"). The longest
// drive root that holds the path wins; a prefix that does not exist yet will map "/" to Z:.
std::pair<std::string, std::filesystem::path> drive_for(const std::filesystem::path& path)
{
    std::pair<std::string, std::filesystem::path> best{"Z:", "/"};
    std::size_t best_length = 1;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(posix::wine_prefix() / "dosdevices", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != 2 || name[1] != ':') {
            continue;
        }
        std::error_code target_ec;
        const auto root = std::filesystem::canonical(it->path(), target_ec);
        if (target_ec) {
            continue;
        }
        const auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        const std::size_t length = root.native().size();
        if (mismatch.first == root.end() && length > best_length) {
            best
                = {std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])))) + ":",
                    root};
            best_length = length;
        }
    }
    return best;
}

// Wine's registry tool reads a registry file (the format of Windows' own editor, in UTF-16 with a
// byte-order mark, which any name can be written in). Every value is one quoted string on one
// line: a backslash and a quote are escaped, and a line break becomes the tool's \\n or \\r
// escape, so that no text, whoever typed it, can end the value early and add a key or value of
// its own. A NUL cannot be written there at all (a string value ends at it), so it is refused.
Result<std::string> reg_string(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) {
        return fail(std::string(nul_in_setting_message));
    }
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

void append_utf16le(std::string& out, std::string_view utf8)
{
    // Bytes that are not UTF-8 become U+FFFD, as the client's settings on Windows do.
    const auto code_points = decode_utf8(decode_utf8_lossy(utf8)).value_or(std::u32string{});
    const auto unit = [&out](std::uint32_t u) {
        out += static_cast<char>(u & 0xFFU);
        out += static_cast<char>((u >> 8U) & 0xFFU);
    };
    for (const char32_t c : code_points) {
        const auto value = static_cast<std::uint32_t>(c);
        if (value < 0x10000U) {
            unit(value);
        } else {
            unit(0xD800U + ((value - 0x10000U) >> 10U));
            unit(0xDC00U + ((value - 0x10000U) & 0x3FFU));
        }
    }
}

Result<std::string> client_settings_file_text(std::span<const ClientSetting> settings)
{
    std::string utf8 = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\SAMP]\r\n";
    for (const ClientSetting& setting : settings) {
        auto name = reg_string(setting.name);
        auto data = reg_string(setting.data);
        if (!name || !data) {
            return fail(name ? data.error() : name.error());
        }
        utf8 += *name + "=" + *data + "\r\n";
    }
    utf8 += "\r\n";
    std::string out = "\xFF\xFE";
    append_utf16le(out, utf8);
    return out;
}

// A file only the launcher's user can read, removed when this object goes.
class PrivateTempFile {
public:
    static Result<PrivateTempFile> create()
    {
        std::error_code ec;
        const auto folder = std::filesystem::temp_directory_path(ec);
        if (ec) {
            return fail(ec.message());
        }
        std::string pattern = (folder / "slv-client-settings-XXXXXX.reg").string();
        // mkstemps makes the file with mode 0600 and fails rather than open one that exists.
        const int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
        if (fd < 0) {
            return fail(os_error_text(errno));
        }
        return PrivateTempFile(fd, pattern);
    }
    PrivateTempFile(PrivateTempFile&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
        , m_path(std::move(other.m_path))
    {
    }
    PrivateTempFile& operator=(PrivateTempFile&&) = delete;
    PrivateTempFile(const PrivateTempFile&) = delete;
    PrivateTempFile& operator=(const PrivateTempFile&) = delete;
    ~PrivateTempFile()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            ::unlink(m_path.c_str());
        }
    }

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    [[nodiscard]] Result<void> write(std::string_view bytes) const
    {
        while (!bytes.empty()) {
            const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return fail(os_error_text(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    PrivateTempFile(int fd, std::filesystem::path path)
        : m_fd(fd)
        , m_path(std::move(path))
    {
    }

    int m_fd = -1;
    std::filesystem::path m_path;
};

} // namespace

std::string client_visible_path(const std::filesystem::path& path)
{
    const auto absolute = path.lexically_normal();
    const auto [drive, root] = drive_for(absolute);
    std::string windows = drive;
    for (const auto& part : absolute.lexically_relative(root)) {
        if (part == ".") {
            continue;
        }
        windows += '\\';
        windows += part.string();
    }
    return windows;
}

Result<void> write_client_settings(std::span<const ClientSetting> settings)
{
    auto text = client_settings_file_text(settings);
    if (!text) {
        return fail(text.error());
    }
    auto file = PrivateTempFile::create();
    if (!file) {
        return fail("Cannot write the SA-MP client's settings: " + file.error());
    }
    if (auto written = file->write(*text); !written) {
        return fail("Cannot write the SA-MP client's settings: " + written.error());
    }
    posix::ensure_wine_prefix(posix::SpawnPriority::normal);
    posix::SpawnOptions options;
    options.set = posix::quiet_wine_environment();
    auto pid = posix::spawn_program({"wine", "reg", "import", client_visible_path(file->path())}, options);
    if (!pid) {
        return fail("Wine is needed to run the SA-MP client, and it could not be started: " + pid.error());
    }
    const auto status = posix::wait_for_exit(*pid, registry_tool_limit);
    if (!status) {
        return fail("Wine did not answer while writing the SA-MP client's settings.");
    }
    if (*status != 0) {
        return fail("Wine could not write the SA-MP client's settings (its registry tool ended with status "
            + std::to_string(*status) + "); check that the Wine prefix " + posix::wine_prefix().string()
            + " is usable.");
    }
    return {};
}

Result<void> write_client_registry_string(std::string_view name, std::string_view data)
{
    const ClientSetting setting{name, data};
    return write_client_settings({&setting, 1});
}

} // namespace slv::platform
