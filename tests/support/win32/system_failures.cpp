#include "tests/support/system_failures.h"

#include <windows.h>

#include <system_error>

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
        // Made by std::filesystem, which finds the file on the way itself and says so in its
        // own words rather than the system's.
        return platform::os_error_text(std::make_error_code(std::errc::not_a_directory));
    }
    return {};
}

} // namespace slv::test
