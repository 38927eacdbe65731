/*
 * Creates folders and files below a root by opening one path part at a time, relative to the
 * descriptor of the part before, so a link standing in for a part is refused instead of followed.
 * FolderBeneath keeps the root's descriptor, and walk steps down from a copy of it. The file made
 * at the end is a FileBeneath, which gathers bytes in memory and hands them to the system when the
 * next block would not fit, or on close.
 */
#include "platform/folder_beneath.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/posix/descriptor.h"
#include "platform/system_error.h"

namespace slv::platform {

using posix::descriptor;

namespace {

constexpr int no_handle = -1;

int open_retrying(int folder, const char* name, int flags, mode_t mode = 0)
{
    for (;;) {
        const int fd = ::openat(folder, name, flags, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

// Opens (creating when missing) the folder `name` below `parent`, never following a link.
Result<int> open_child_folder(int parent, const std::string& name)
{
    // Creating first and accepting EEXIST leaves no gap between a check and the creation. Whatever
    // already has the name is judged by the open below, which fails unless it is a real folder.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(last_os_error_text());
    }
    const int fd = open_retrying(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return fail(last_os_error_text());
    }
    return fd;
}

// Walks the folders of `relative` below `root`: a descriptor of the last one, which the caller
// closes. With `last_is_file`, the final part is left for the caller.
Result<int> walk(int root, const fs::path& relative, bool last_is_file, std::string* file_name)
{
    // A plain dup would drop close-on-exec, and the copy could reach a program started meanwhile.
    int current = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (current < 0) {
        return fail(last_os_error_text());
    }
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        parts.push_back(part.string());
    }
    // For "a/b/c.txt" the loop enters a and b when the last part is a file, and all three parts
    // otherwise. An empty path enters none, and the result is the copy of the root.
    const std::size_t folders = last_is_file && !parts.empty() ? parts.size() - 1 : parts.size();
    for (std::size_t i = 0; i < folders; ++i) {
        // The parent must stay open until its child is opened; it is then closed whether or not
        // that worked, so the walk holds one descriptor between steps and leaks none on failure.
        auto next = open_child_folder(current, parts[i]);
        ::close(current);
        if (!next) {
            return fail(next.error());
        }
        current = *next;
    }
    // An empty path leaves the name untouched and one ending in a slash, such as "a/b/", gives an
    // empty last part; create_file turns down both.
    if (file_name != nullptr && last_is_file && !parts.empty()) {
        *file_name = parts.back();
    }
    return current;
}

} // namespace

FileBeneath::FileBeneath(std::intptr_t handle)
    : m_handle(handle)
{
    m_pending.reserve(write_gather_size);
}

FileBeneath::FileBeneath(FileBeneath&& other) noexcept
    : m_handle(other.m_handle)
    , m_pending(std::move(other.m_pending))
{
    // Without this both objects would close the same descriptor number, which may by then belong
    // to another file.
    other.m_handle = no_handle;
}

FileBeneath& FileBeneath::operator=(FileBeneath&& other) noexcept
{
    // The file held so far is finished first, pending bytes included, and the result is dropped. A
    // caller who needs that result calls close beforehand; the same goes for the destructor.
    if (this != &other) {
        (void)close();
        m_handle = other.m_handle;
        m_pending = std::move(other.m_pending);
        other.m_handle = no_handle;
    }
    return *this;
}

FileBeneath::~FileBeneath()
{
    (void)close();
}

Result<void> FileBeneath::write(std::span<const char> bytes)
{
    // The old bytes go out before the new ones are added, which keeps their order. With room for
    // 100, 80 pending and 30 new, the 80 are written and the 30 wait. A block larger than the
    // limit is still taken whole and waits for the next flush.
    if (m_pending.size() + bytes.size() > write_gather_size) {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
    }
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void> FileBeneath::flush()
{
    std::size_t done = 0;
    while (done < m_pending.size()) {
        const ssize_t written
            = ::write(descriptor(m_handle), m_pending.data() + done, m_pending.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(last_os_error_text());
        }
        done += static_cast<std::size_t>(written);
    }
    m_pending.clear();
    return {};
}

Result<void> FileBeneath::close()
{
    if (m_handle == no_handle) {
        return {};
    }
    // Pending bytes need the descriptor, so they go first. It is closed even if they fail, and the
    // flush error is the one reported. A second close finds no handle and succeeds.
    auto flushed = flush();
    const int closed = ::close(descriptor(m_handle));
    m_handle = no_handle;
    if (!flushed) {
        return flushed;
    }
    if (closed != 0) {
        return fail(last_os_error_text());
    }
    return {};
}

Result<FolderBeneath> FolderBeneath::open(const fs::path& root)
{
    if (auto made = platform::create_directories(root); !made) {
        return fail(made.error());
    }
    // No O_NOFOLLOW here: the root itself may be a link, and only the parts below it may not.
    const int fd = open_retrying(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return fail(last_os_error_text());
    }
    return FolderBeneath(fd);
}

FolderBeneath::FolderBeneath(FolderBeneath&& other) noexcept
    : m_handle(other.m_handle)
{
    other.m_handle = no_handle;
}

FolderBeneath& FolderBeneath::operator=(FolderBeneath&& other) noexcept
{
    if (this != &other) {
        if (m_handle != no_handle) {
            ::close(descriptor(m_handle));
        }
        m_handle = other.m_handle;
        other.m_handle = no_handle;
    }
    return *this;
}

FolderBeneath::~FolderBeneath()
{
    if (m_handle != no_handle) {
        ::close(descriptor(m_handle));
    }
}

Result<void> FolderBeneath::create_folders(const fs::path& relative)
{
    auto folder = walk(descriptor(m_handle), relative, false, nullptr);
    if (!folder) {
        return fail(folder.error());
    }
    ::close(*folder);
    return {};
}

Result<FileBeneath> FolderBeneath::create_file(const fs::path& relative)
{
    std::string name;
    auto folder = walk(descriptor(m_handle), relative, true, &name);
    if (!folder) {
        return fail(folder.error());
    }
    if (name.empty()) {
        // No name left: the place of the file is the folder itself.
        ::close(*folder);
        return fail(os_error_text(EISDIR));
    }
    // An existing file is emptied and reused; a link in its place makes the open fail, leaving its
    // target untouched.
    const int fd
        = open_retrying(*folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Saved at once, since closing the folder can overwrite errno.
    const int open_error = errno;
    ::close(*folder);
    if (fd < 0) {
        return fail(os_error_text(open_error));
    }
    return FileBeneath(fd);
}

} // namespace slv::platform
