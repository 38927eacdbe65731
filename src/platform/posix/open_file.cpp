/*
 * Keeps one file open behind a descriptor: reads name their own offset, while writes go where the
 * descriptor stands. Opens, reads and writes interrupted by a signal are repeated, and failures
 * come back as the system's error text.
 */
#include "platform/open_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/descriptor.h"
#include "platform/system_error.h"

namespace slv::platform {

using posix::descriptor;

namespace {

int open_flags(OpenFile::Mode mode)
{
    switch (mode) {
    case OpenFile::Mode::read:
        return O_RDONLY;
    case OpenFile::Mode::write_truncate:
        return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenFile::Mode::write_append:
        // With O_APPEND each write lands at the current end of the file, whatever seek has set.
        return O_WRONLY | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

} // namespace

Result<OpenFile> OpenFile::open(const std::filesystem::path& path, Mode mode)
{
    for (;;) {
        // The mode matters only when the file is created, and the umask narrows it.
        const int fd = ::open(path.c_str(), open_flags(mode) | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return OpenFile(fd);
        }
        if (errno != EINTR) {
            return fail(last_os_error_text());
        }
    }
}

Result<std::uint64_t> OpenFile::size() const
{
    struct stat st { };
    if (::fstat(descriptor(m_handle), &st) != 0) {
        return fail(last_os_error_text());
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> OpenFile::read_at(std::uint64_t offset, std::span<char> out) const
{
    std::size_t got = 0;
    while (got < out.size()) {
        // pread leaves the file position alone, so a read does not move where the next write goes.
        const ssize_t n = ::pread(
            descriptor(m_handle), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(last_os_error_text());
        }
        // End of file gives a short count, not an error: 8 bytes asked at offset 6 of a 10-byte
        // file return 4.
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Result<void> OpenFile::write(std::span<const char> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(descriptor(m_handle), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(last_os_error_text());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> OpenFile::seek(std::uint64_t position)
{
    // A position past the end is accepted; a later write there leaves a gap that reads as zeros.
    if (::lseek(descriptor(m_handle), static_cast<off_t>(position), SEEK_SET) < 0) {
        return fail(last_os_error_text());
    }
    return {};
}

Result<void> OpenFile::close()
{
    if (m_handle == no_handle) {
        return {};
    }
    // Linux releases the descriptor even when close reports an error; never retry it.
    const int rc = ::close(descriptor(std::exchange(m_handle, no_handle)));
    // An interrupted close therefore counts as done.
    if (rc != 0 && errno != EINTR) {
        return fail(last_os_error_text());
    }
    return {};
}

} // namespace slv::platform
