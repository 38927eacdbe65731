#include "tests/support/system_failures.h"

#include <windows.h>

#include "platform/system_error.h"

namespace slv::test {

std::string system_text(FileFailure failure)
{
    switch (failure) {
    case FileFailure::folder_where_a_file_is:
        return platform::os_error_text(ERROR_DIRECTORY);
    case FileFailure::file_where_a_folder_is:
        return platform::os_error_text(ERROR_ACCESS_DENIED);
    case FileFailure::folder_below_a_file:
        return platform::os_error_text(ERROR_PATH_NOT_FOUND);
    }
    return {};
}

} // namespace slv::test
