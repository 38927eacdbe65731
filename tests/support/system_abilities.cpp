#include "tests/support/system_abilities.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "tests/support/temp_folder.h"

namespace slv::test {

namespace {

namespace fs = std::filesystem;

bool make_file(const fs::path& path)
{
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
    return !ec && count == 1 && same;
}

bool probe_symbolic_links(const TempFolder& dir)
{
    std::error_code ec;
    fs::create_symlink(dir / "target", dir / "link", ec);
    return !ec && fs::is_symlink(fs::symlink_status(dir / "link", ec));
}

bool probe_case_sensitive_names(const TempFolder& dir)
{
    std::error_code ec;
    return make_file(dir / "case-probe") && !fs::exists(dir / "CASE-PROBE", ec) && !ec;
}

bool probe_named(const TempFolder& dir, std::string_view name)
{
    // Where a name cannot be carried at all, making its path may throw.
    try {
        const fs::path folder = dir / "names";
        fs::create_directory(folder);
        const std::u8string bytes(name.begin(), name.end());
        return make_file(folder / fs::path(bytes)) && lists_only(folder, bytes);
    } catch (const std::exception&) {
        return false;
    }
}

bool probe(Needs needs)
{
    TempFolder dir;
    switch (needs) {
    case Needs::nothing:
        return true;
    case Needs::symbolic_links:
        return probe_symbolic_links(dir);
    case Needs::case_sensitive_names:
        return probe_case_sensitive_names(dir);
    case Needs::byte_names:
        return probe_named(dir, "n\xff");
    case Needs::colon_names:
        return probe_named(dir, "1:x");
    }
    return false;
}

const char* describe(Needs needs)
{
    switch (needs) {
    case Needs::nothing:
        return "nothing";
    case Needs::symbolic_links:
        return "symbolic links";
    case Needs::case_sensitive_names:
        return "names that differ only in case";
    case Needs::byte_names:
        return "names that are not UTF-8";
    case Needs::colon_names:
        return "a colon inside a name";
    }
    return "?";
}

} // namespace

bool system_offers(Needs needs)
{
    static const bool answers[] = {
        probe(Needs::nothing),
        probe(Needs::symbolic_links),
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
    std::cout << "[ NOT HERE ] " << row << " (needs " << describe(needs) << ", which this system lacks)"
              << std::endl;
    return false;
}

} // namespace slv::test
