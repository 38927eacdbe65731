#include "platform/folder_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace slv::platform {

namespace {

// A group of the user's own: named after the user, as Debian makes one per user, with no other
// member listed.
bool is_private_group(gid_t group)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384) * 4);
    passwd user{};
    passwd* found_user = nullptr;
    if (::getpwuid_r(::geteuid(), &user, buffer.data(), buffer.size() / 2, &found_user) != 0 || found_user == nullptr) {
        return false;
    }
    ::group entry{};
    ::group* found_group = nullptr;
    char* rest = buffer.data() + buffer.size() / 2;
    if (::getgrgid_r(group, &entry, rest, buffer.size() / 2, &found_group) != 0 || found_group == nullptr) {
        return false;
    }
    if (std::strcmp(found_group->gr_name, found_user->pw_name) != 0) {
        return false;
    }
    for (char** member = found_group->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (std::strcmp(*member, found_user->pw_name) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

bool others_can_write(const std::filesystem::path& folder)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return false;
    }
    // Its owner may change its mode at will; root may do anything anyway.
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return true;
    }
    if ((info.st_mode & S_IWOTH) != 0) {
        return true;
    }
    return (info.st_mode & S_IWGRP) != 0 && !is_private_group(info.st_gid);
}

} // namespace slv::platform
