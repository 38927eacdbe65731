#include "platform/client_registry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/posix/spawn.h"

namespace slv::platform {

namespace {

constexpr const char* client_key = R"(HKCU\Software\SAMP)";

// A first use creates the prefix, which takes several seconds; a running wineserver answers in
// well under one. A tool that has not answered after this long will not.
constexpr std::chrono::seconds registry_tool_limit{120};

// The prefix Wine itself uses: $WINEPREFIX, else ~/.wine.
std::filesystem::path wine_prefix()
{
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && prefix[0] != '\0') {
        return prefix;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".wine";
    }
    return {};
}

// Wine's drive letters are links in the prefix's dosdevices folder ("z:" -> "/"). The longest
// drive root that holds the path wins; a prefix that does not exist yet will map "/" to Z:.
std::pair<std::string, std::filesystem::path> drive_for(const std::filesystem::path& path)
{
    std::pair<std::string, std::filesystem::path> best{"Z:", "/"};
    std::size_t best_length = 1;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(wine_prefix() / "dosdevices", ec), end; !ec && it != end;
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

Result<void> write_client_registry_string(std::string_view name, std::string_view data)
{
    const std::vector<std::string> argv{"wine", "reg", "add", client_key, "/v", std::string(name), "/t",
        "REG_SZ", "/d", std::string(data), "/f"};
    auto pid = posix::spawn_program(argv, std::nullopt);
    if (!pid) {
        return fail("Wine is needed to run the SA-MP client, and it could not be started: " + pid.error());
    }
    const auto status = posix::wait_for_exit(*pid, registry_tool_limit);
    if (!status) {
        return fail("Wine did not answer while writing the SA-MP client's settings.");
    }
    if (*status != 0) {
        return fail("Wine could not write the SA-MP client's settings (its registry tool ended with status "
            + std::to_string(*status) + "); check that the Wine prefix " + wine_prefix().string()
            + " is usable.");
    }
    return {};
}

} // namespace slv::platform
