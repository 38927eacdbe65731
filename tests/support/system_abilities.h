// What the file system under the temporary folder can hold, asked of the running system once:
// Linux makes symbolic links, tells "a.txt" from "A.TXT", keeps a name as the bytes it was given
// and takes a colon as a letter; Windows (and Wine on it) does none of these. Table rows that
// arrange such a folder run only where the system offers it, and every other row runs everywhere.
#pragma once

#include <string_view>

namespace slv::test {

enum class Needs {
    nothing,
    symbolic_links, // std::filesystem::create_symlink works
    case_sensitive_names, // "a.txt" and "A.TXT" are two files
    byte_names, // a name that is not UTF-8 is kept as its bytes
    colon_names, // "1:x" is an ordinary name, not a drive
};

// Whether the system offers what a row needs; the answer is found once per program.
[[nodiscard]] bool system_offers(Needs needs);

// For a table's loop: true when the row can run here. A row that cannot is named on the
// standard output, so that a run shows what it left out.
[[nodiscard]] bool row_runs_here(Needs needs, std::string_view row);

} // namespace slv::test
