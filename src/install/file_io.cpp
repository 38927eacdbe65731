#include "install/file_io.h"

#include <cerrno>
#include <system_error>

#include "platform/system_error.h"

namespace slv {

std::string errno_text(int code)
{
    return platform::os_error_text(std::error_code(code != 0 ? code : EIO, std::generic_category()));
}

Result<void> OutputFile::open(const std::filesystem::path& path)
{
    m_file.pubsetbuf(nullptr, 0);
    errno = 0;
    if (m_file.open(path, std::ios::out | std::ios::binary | std::ios::trunc) == nullptr) {
        return fail(errno_text(errno));
    }
    return {};
}

Result<void> OutputFile::write(std::span<const char> bytes)
{
    errno = 0;
    const auto size = static_cast<std::streamsize>(bytes.size());
    if (m_file.sputn(bytes.data(), size) != size) {
        return fail(errno_text(errno));
    }
    return {};
}

Result<void> OutputFile::seek(std::uint64_t position)
{
    errno = 0;
    const auto target = std::streampos(static_cast<std::streamoff>(position));
    if (m_file.pubseekpos(target, std::ios::out) == std::streampos(std::streamoff(-1))) {
        return fail(errno_text(errno));
    }
    return {};
}

Result<void> OutputFile::close()
{
    errno = 0;
    if (m_file.close() == nullptr) {
        return fail(errno_text(errno));
    }
    return {};
}

} // namespace slv
