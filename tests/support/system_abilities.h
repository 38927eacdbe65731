// What the file system under the temporary folder can hold, asked of the running system once:
// Linux makes links to folders and to files, tells "a.txt" from "A.TXT", keeps a name as the
// bytes it was given and takes a colon as a letter. Windows makes links to folders (junctions),
// links to files only with the privilege or Developer Mode, and none of the rest; under Wine only
// Linux's links to folders show as links (tests/support/links.h). Table rows that arrange such a
// folder run only where the system offers it, and every other row runs everywhere.
#pragma once

#include <string_view>

namespace slv::test {

enum class Needs {
    nothing,
    folder_links, // test::make_link makes a link to a folder
    file_links, // test::make_link makes a link to a file, and one to nothing
    case_sensitive_names, // "a.txt" and "A.TXT" are two files
    byte_names, // a name that is not UTF-8 is kept as its bytes
    colon_names, // "1:x" is an ordinary name, not a drive
};

inline constexpr Needs every_need[] = {Needs::nothing, Needs::folder_links, Needs::file_links,
    Needs::case_sensitive_names, Needs::byte_names, Needs::colon_names};

// How a need is named where a row is left out for it.
[[nodiscard]] const char* describe(Needs needs);

// Whether the system offers what a row needs; the answer is found once per program.
[[nodiscard]] bool system_offers(Needs needs);

// For a table's loop: true when the row can run here. A row that cannot is named on the
// standard output, so that a run shows what it left out.
[[nodiscard]] bool row_runs_here(Needs needs, std::string_view row);

} // namespace slv::test
