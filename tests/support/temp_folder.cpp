/*
 * Makes a uniquely named folder for each object and deletes it through the link helpers, and moves
 * whole files to and from strings in binary mode, throwing when a folder cannot be made or a file
 * cannot be opened.
 */
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/files.h"
#include "tests/support/links.h"

namespace slv::test {

TempFolder::TempFolder()
{
    auto folder = platform::make_unique_folder(std::filesystem::temp_directory_path(), "slv-test-");
    if (!folder) {
        throw std::runtime_error("cannot create a temporary folder: " + folder.error());
    }
    m_path = std::move(*folder);
}

TempFolder::~TempFolder()
{
    // Tests may leave links inside, which a plain recursive delete could follow out of the folder.
    remove_test_folder(m_path);
}

void write_file(const std::filesystem::path& path, std::string_view content)
{
    // Opening a stream creates the file but not its missing parent folders.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace slv::test
