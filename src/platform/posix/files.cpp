/*
 * Path-based file work: asking what is at a path, reading, replacing and removing files, and
 * making folders. The questions turn an error into a plain no or "missing", while the operations
 * return the system's error text. Descriptors sit in a FileDescriptor, so an early return still
 * closes them.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/descriptor.h"
#include "platform/system_error.h"

namespace slv::platform {

namespace {

using posix::FileDescriptor;

// write may take fewer bytes than offered, so the accepted part is cut off and the rest offered
// again: if 4 of 10 bytes are taken, the next call gets the other 6.
Result<void> write_all(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(last_os_error_text());
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

bool path_exists(const fs::path& path)
{
    struct stat st {};
    // lstat looks at the link itself, so a dangling link exists here although is_regular_file and
    // is_directory both deny it.
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

OwnKind own_kind(const fs::path& path)
{
    struct stat st {};
    // An unreadable place also counts as missing, for instance below a folder the user may not
    // search.
    if (::lstat(path.c_str(), &st) != 0) {
        return OwnKind::missing;
    }
    if (S_ISLNK(st.st_mode)) {
        return OwnKind::link;
    }
    return S_ISREG(st.st_mode) ? OwnKind::file : S_ISDIR(st.st_mode) ? OwnKind::folder : OwnKind::other;
}

Result<std::string> read_file(const fs::path& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(last_os_error_text());
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(last_os_error_text());
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, FileReaders readers)
{
    fs::path temp = path;
    // The temporary file lies beside the target because rename cannot cross file systems.
    temp += ".tmp-XXXXXX";
    std::string pattern = temp.string();
    // mkostemp writes the name it chose over the X's, so from here on pattern is the real name
    // that discard and rename use.
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(last_os_error_text());
    }
    auto discard = [&pattern](std::string message) {
        ::unlink(pattern.c_str());
        return fail(std::move(message));
    };
    // mkostemp creates the file 0600, which a private key keeps from the start; a settings file
    // is an ordinary file of the user.
    if (readers == FileReaders::everyone) {
        ::fchmod(fd.get(), 0644);
    }
    if (auto written = write_all(fd.get(), content); !written) {
        return discard(written.error());
    }
    // The data reaches the disk before the rename; otherwise a crash could leave the final name on
    // an empty or partial file. If fsync fails, close is skipped here and the destructor does it.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
        return discard(last_os_error_text());
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        return discard(last_os_error_text());
    }
    return {};
}

Result<void> move_replace(const fs::path& from, const fs::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail(last_os_error_text());
    }
    return {};
}

Result<void> remove_tree(const fs::path& path)
{
    std::error_code ec;
    // A path that does not exist is no error for remove_all.
    fs::remove_all(path, ec);
    if (ec) {
        return fail(os_error_text(ec));
    }
    return {};
}

Result<void> delete_file(const fs::path& path)
{
    // A file already gone counts as deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(last_os_error_text());
    }
    return {};
}

Result<void> create_directories(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        return fail(os_error_text(ec));
    }
    return {};
}

Result<void> flush_file_to_disk(const fs::path& path)
{
    // Opened without O_CREAT or O_TRUNC: a missing file is an error and the content stays as it
    // is.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(last_os_error_text());
    }
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
        return fail(last_os_error_text());
    }
    return {};
}

Result<fs::path> make_unique_folder(const fs::path& parent, std::string_view prefix)
{
    // mkdtemp fills in the X's and creates the folder in one step, open to its owner alone, so two
    // callers never get the same one.
    std::string pattern = (parent / prefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail(last_os_error_text());
    }
    return fs::path(pattern);
}

} // namespace slv::platform
