/*
 * Picks the errno for each failure: ENOTDIR for both cases where a file blocks a folder, EISDIR
 * where a folder blocks a file.
 */
#include "tests/support/system_failures.h"

#include <cerrno>

#include "platform/system_error.h"

namespace slv::test {

std::string system_text(FileFailure failure)
{
    switch (failure) {
    case FileFailure::folder_where_a_file_is:
    case FileFailure::folder_below_a_file:
        return platform::os_error_text(ENOTDIR);
    case FileFailure::file_where_a_folder_is:
        return platform::os_error_text(EISDIR);
    }
    return {};
}

} // namespace slv::test
