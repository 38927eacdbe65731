// The system's own text for a file-system failure that a test provokes, built the way the
// launcher builds its messages (platform::os_error_text), from the error each system reports.
#pragma once

#include <string>

namespace slv::test {

enum class FileFailure {
    folder_where_a_file_is, // a folder is wanted, and a file stands in its place
    file_where_a_folder_is, // a file is to be written, and a folder stands in its place
    folder_below_a_file, // a folder is to be made inside something that is a file
};

[[nodiscard]] std::string system_text(FileFailure failure);

} // namespace slv::test
