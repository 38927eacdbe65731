#include "platform/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace slv::platform {

std::optional<std::filesystem::path> executable_path()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> local_app_data_dir()
{
    // XDG: a relative $XDG_DATA_HOME is invalid and must be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* pw = getpwuid(getuid());
        home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".local" / "share";
}

std::filesystem::path temp_dir()
{
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : dir;
}

namespace {

// Everything below /usr belongs to the package manager, which removes what it installed and
// nothing else; even the administrator, who could write there, must not leave a game in it.
bool is_system_folder(const std::filesystem::path& dir)
{
    const auto absolute = std::filesystem::absolute(dir).lexically_normal();
    auto part = absolute.begin();
    return part != absolute.end() && ++part != absolute.end() && *part == "usr";
}

} // namespace

bool can_create_files_in(const std::filesystem::path& dir)
{
    std::string probe = (dir / ".slv-write-probe-XXXXXX").string();
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        return false;
    }
    (void)close(fd);
    (void)unlink(probe.c_str());
    return true;
}

std::filesystem::path launcher_folder(
    const std::filesystem::path& executable_dir, const std::filesystem::path& per_user_dir)
{
    if (!is_system_folder(executable_dir) && can_create_files_in(executable_dir)) {
        return executable_dir;
    }
    std::error_code ignored;
    std::filesystem::create_directories(per_user_dir, ignored);
    return per_user_dir;
}

} // namespace slv::platform
