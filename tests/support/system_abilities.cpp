/*
 * Each probe tries in a temporary folder what a table row would do, and reads the result back
 * instead of asking which system it is. The first question runs all the probes and keeps their
 * answers for the rest of the program. The table loops ask through row_runs_here(), which turns a
 * missing ability into a printed line and a skipped row.
 */
#include "tests/support/system_abilities.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "tests/support/links.h"
#include "tests/support/temp_folder.h"

namespace slv::test {

namespace {

namespace fs = std::filesystem;

bool make_file(const fs::path& path)
{
    // Opening the stream creates the file, empty; the result tells whether that worked.
    std::ofstream out(path, std::ios::binary);
    return static_cast<bool>(out);
}

// Whether the folder holds exactly one entry, whose name reads back as the bytes `name`.
bool lists_only(const fs::path& folder, std::u8string_view name)
{
    std::error_code ec;
    int count = 0;
    bool same = false;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        ++count;
        same = entry.path().filename().u8string() == name;
    }
    // `same` holds the verdict on the last entry seen, which the count of 1 makes the only one. An
    // error while listing counts as a no.
    return !ec && count == 1 && same;
}

// The link must both show as a link itself and lead to a folder; making it without an error is not
// enough.
bool probe_folder_links(const TempFolder& dir)
{
    std::error_code ec;
    return fs::create_directory(dir / "folder", ec) && make_link(dir / "folder", dir / "link")
        && platform::own_kind(dir / "link") == platform::OwnKind::link
        && platform::is_directory(dir / "link");
}

// A link to a file, read through, and a link to nothing, as the rows make both.
bool probe_file_links(const TempFolder& dir)
{
    return make_file(dir / "file") && make_link(dir / "file", dir / "link")
        && platform::own_kind(dir / "link") == platform::OwnKind::link
        && platform::is_regular_file(dir / "link") && make_link(dir / "nowhere", dir / "dangling")
        && platform::own_kind(dir / "dangling") == platform::OwnKind::link;
}

bool probe_case_sensitive_names(const TempFolder& dir)
{
    std::error_code ec;
    // exists() also returns false when it fails, so the error code must be clear before a missing
    // "CASE-PROBE" counts as a second name.
    return make_file(dir / "case-probe") && !fs::exists(dir / "CASE-PROBE", ec) && !ec;
}

bool probe_named(const TempFolder& dir, std::string_view name)
{
    // Where a name cannot be carried at all, making its path may throw.
    try {
        // A subfolder of its own, so that the listing can insist on a single entry.
        const fs::path folder = dir / "names";
        fs::create_directory(folder);
        const std::u8string bytes(name.begin(), name.end());
        // A file may be created under a changed name, so success in making it is not enough: the
        // name must read back byte for byte.
        return make_file(folder / fs::path(bytes)) && lists_only(folder, bytes);
    } catch (const std::exception&) {
        return false;
    }
}

bool probe(Needs needs)
{
    // Each call makes its own folder, as the two link probes both use the name "link".
    TempFolder dir;
    switch (needs) {
    case Needs::nothing:
        return true;
    case Needs::folder_links:
        return probe_folder_links(dir);
    case Needs::file_links:
        return probe_file_links(dir);
    case Needs::case_sensitive_names:
        return probe_case_sensitive_names(dir);
    case Needs::byte_names:
        // The byte ff never occurs in UTF-8, so this name can only survive where names are kept as
        // raw bytes.
        return probe_named(dir, "n\xff");
    case Needs::colon_names:
        return probe_named(dir, "1:x");
    }
    return false;
}

} // namespace

const char* describe(Needs needs)
{
    switch (needs) {
    case Needs::nothing:
        return "nothing";
    case Needs::folder_links:
        return "links to folders";
    case Needs::file_links:
        return "links to files";
    case Needs::case_sensitive_names:
        return "names that differ only in case";
    case Needs::byte_names:
        return "names that are not UTF-8";
    case Needs::colon_names:
        return "a colon inside a name";
    }
    return "?";
}

bool system_offers(Needs needs)
{
    // Filled once, on the first call. The order must follow the enum, whose value is the index:
    // byte_names is 4 and reads the fifth answer. A new need must get its probe at the same place
    // here.
    static const bool answers[] = {
        probe(Needs::nothing),
        probe(Needs::folder_links),
        probe(Needs::file_links),
        probe(Needs::case_sensitive_names),
        probe(Needs::byte_names),
        probe(Needs::colon_names),
    };
    return answers[static_cast<int>(needs)];
}

bool row_runs_here(Needs needs, std::string_view row)
{
    if (system_offers(needs)) {
        return true;
    }
    // std::endl flushes, so the line is out even if a later row crashes the program.
    std::cout << "[ NOT HERE ] " << row << " (needs " << describe(needs) << ", which this system lacks)"
              << std::endl;
    return false;
}

} // namespace slv::test
