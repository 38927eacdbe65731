#include "install/file_io.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/system_error.h"

namespace slv {

std::string errno_text(int code)
{
    return platform::os_error_text(std::error_code(code != 0 ? code : EIO, std::generic_category()));
}

OutputFile::OutputFile()
    : m_pending(write_gather_size)
{
}

OutputFile::~OutputFile()
{
    if (m_file.is_open()) {
        (void)flush();
    }
}

Result<void> OutputFile::open(const std::filesystem::path& path, Mode mode)
{
    // The stream's own buffer is off: libstdc++ bypasses it for pieces of 1 KiB and more anyway.
    m_file.pubsetbuf(nullptr, 0);
    errno = 0;
    const auto how = mode == Mode::append ? std::ios::out | std::ios::binary | std::ios::app
                                          : std::ios::out | std::ios::binary | std::ios::trunc;
    if (m_file.open(path, how) == nullptr) {
        return fail(errno_text(errno));
    }
    return {};
}

Result<void> OutputFile::write(std::span<const char> bytes)
{
    while (!bytes.empty()) {
        if (m_pending_size == 0 && bytes.size() >= write_gather_size) {
            errno = 0;
            const auto size = static_cast<std::streamsize>(bytes.size());
            if (m_file.sputn(bytes.data(), size) != size) {
                return fail(errno_text(errno));
            }
            return {};
        }
        const std::size_t n = std::min(bytes.size(), write_gather_size - m_pending_size);
        std::memcpy(m_pending.data() + m_pending_size, bytes.data(), n);
        m_pending_size += n;
        bytes = bytes.subspan(n);
        if (m_pending_size == write_gather_size) {
            if (auto ok = flush(); !ok) {
                return ok;
            }
        }
    }
    return {};
}

Result<void> OutputFile::flush()
{
    if (m_pending_size == 0) {
        return {};
    }
    errno = 0;
    const auto size = static_cast<std::streamsize>(m_pending_size);
    m_pending_size = 0;
    if (m_file.sputn(m_pending.data(), size) != size) {
        return fail(errno_text(errno));
    }
    return {};
}

Result<void> OutputFile::seek(std::uint64_t position)
{
    if (auto ok = flush(); !ok) {
        return ok;
    }
    errno = 0;
    const auto target = std::streampos(static_cast<std::streamoff>(position));
    if (m_file.pubseekpos(target, std::ios::out) == std::streampos(std::streamoff(-1))) {
        return fail(errno_text(errno));
    }
    return {};
}

Result<void> OutputFile::close()
{
    auto flushed = flush();
    errno = 0;
    const bool closed = m_file.close() != nullptr;
    if (!flushed) {
        return flushed;
    }
    if (!closed) {
        return fail(errno_text(errno));
    }
    return {};
}

} // namespace slv
