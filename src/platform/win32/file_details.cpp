/*
 * Reads a file's kind, size and identity through one handle, so that all of them describe the same
 * object even if the path is replaced meanwhile. Links are followed, and backup semantics let a
 * folder be opened too.
 */
#include "platform/file_details.h"

#include <windows.h>

#include "platform/system_error.h"
#include "platform/win32/win32_util.h"

namespace slv::platform {

Result<FileDetails> file_details(const std::filesystem::path& path)
{
    // Opened for no access with full sharing, so a file the game holds open is still measured.
    const win32::OwnedHandle handle(
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        return fail(last_os_error_text());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) {
        return fail(last_os_error_text());
    }
    FileDetails details;
    const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool device = (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
    // The folder flag is tested first, so it wins if both are set.
    details.kind = folder ? FileKind::folder : device ? FileKind::other : FileKind::file;
    // Windows gives the size in two 32-bit halves: high 1 and low 5 make 4294967301.
    details.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    details.device = info.dwVolumeSerialNumber;
    // The file index is unique only within a volume, so it identifies a file together with the
    // serial number above.
    details.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return details;
}

} // namespace slv::platform
