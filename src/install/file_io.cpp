/*
 * Gathers small writes into one buffer before they reach the system, and feeds the start of a file
 * to a running digest. The first m_pending_size bytes of m_pending are those still waiting. A
 * failed write of gathered bytes may therefore show only in a later write, seek or close, so the
 * result of close() matters.
 */
#include "install/file_io.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "install/zip_reader.h"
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
    using platform::OpenFile;
    auto opened = OpenFile::open(
        path, mode == Mode::append ? OpenFile::Mode::write_append : OpenFile::Mode::write_truncate);
    if (!opened) {
        return fail(opened.error());
    }
    // Replaced only once the new file is open; bytes still waiting for an earlier file are dropped
    // here, so close() comes first.
    m_file = std::move(*opened);
    m_pending_size = 0;
    return {};
}

Result<void> OutputFile::write(std::span<const char> bytes)
{
    while (!bytes.empty()) {
        // Large pieces skip the copy, but only with nothing waiting, which keeps the order. With
        // 100 KiB waiting, a 600 KiB piece first fills the buffer with 156 KiB, then its other 444
        // KiB go directly.
        if (m_pending_size == 0 && bytes.size() >= write_gather_size) {
            return m_file.write(bytes);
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
    const std::span<const char> pending(m_pending.data(), m_pending_size);
    // Cleared before the write, so that close() or the destructor does not write the same bytes
    // again after a failure.
    m_pending_size = 0;
    return m_file.write(pending);
}

Result<void> OutputFile::seek(std::uint64_t position)
{
    // Waiting bytes belong at the old position.
    if (auto ok = flush(); !ok) {
        return ok;
    }
    return m_file.seek(position);
}

Result<void> OutputFile::close()
{
    auto flushed = m_file.is_open() ? flush() : Result<void>{};
    // Closed even when the flush failed; the flush error, being the earlier, is the one returned.
    auto closed = m_file.close();
    if (!flushed) {
        return flushed;
    }
    return closed;
}

Result<void> hash_file_prefix(const std::filesystem::path& path, std::uint64_t length, platform::Sha256& hash)
{
    auto source = open_file_source(path);
    if (!source) {
        return fail(source.error());
    }
    std::vector<char> buffer(std::size_t{256} * 1024);
    for (std::uint64_t offset = 0; offset < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
        auto n = (*source)->read_at(offset, std::span(buffer).first(want));
        if (!n) {
            return fail(n.error());
        }
        // Without this a file that ended early would loop forever, as offset would stop moving.
        if (*n == 0) {
            return fail("The part of the download kept from before has gone shorter; the download starts again at the next try.");
        }
        hash.update(std::span<const char>(buffer).first(*n));
        offset += *n;
    }
    return {};
}

} // namespace slv
