/*
 * Checks folder_total_size against small trees built on disk: sums over several levels, paths that
 * have nothing to sum, links, and a total too large for 64 bits. Except for that last case, each
 * test builds its tree in a TempFolder. The last one makes and removes its own folder on a memory
 * file system.
 */
#include "validate/folder_size.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_folder.h"

namespace slv {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

void write_bytes(const fs::path& path, std::size_t size)
{
    test::write_file(path, std::string(size, 'x'));
}

TEST(FolderTotalSize, SumsFilesAtEveryDepth)
{
    TempFolder dir;
    write_bytes(dir / "SLV Mod" / "a.txd", 1000);
    write_bytes(dir / "SLV Mod" / "cars" / "b.dff", 234);
    write_bytes(dir / "SLV Mod" / "cars" / "deep" / "c.cfg", 1);
    fs::create_directories(dir / "SLV Mod" / "empty");
    const auto total = folder_total_size(dir / "SLV Mod");
    ASSERT_TRUE(total) << total.error();
    // 1000 + 234 + 1 = 1235, and the empty folder adds nothing.
    EXPECT_EQ(*total, 1235U);
}

TEST(FolderTotalSize, EmptyMissingOrNonFolderPathsTotalZero)
{
    TempFolder dir;
    fs::create_directories(dir / "empty");
    write_bytes(dir / "file", 10);
    for (const fs::path& path : {dir / "empty", dir / "missing", dir / "file"}) {
        const auto total = folder_total_size(path);
        ASSERT_TRUE(total) << path << ": " << total.error();
        EXPECT_EQ(*total, 0U) << path;
    }
}

TEST(FolderTotalSize, LinksAddNothingAndAreNotFollowed)
{
    TempFolder dir;
    write_bytes(dir / "outside" / "big.bin", 5000);
    // The 7 bytes expected are the pack's own; following the links to outside would add 5000 for
    // the file and 5000 again for the folder.
    write_bytes(dir / "pack" / "own.bin", 7);
    fs::create_symlink(dir / "outside" / "big.bin", dir / "pack" / "file-link");
    fs::create_directory_symlink(dir / "outside", dir / "pack" / "folder-link");
    // A link back into the walked tree would loop if it were followed.
    fs::create_directory_symlink(dir / "pack", dir / "pack" / "loop");
    fs::create_symlink(dir / "nowhere", dir / "pack" / "dangling");
    const auto total = folder_total_size(dir / "pack");
    ASSERT_TRUE(total) << total.error();
    EXPECT_EQ(*total, 7U);
}

TEST(FolderTotalSize, TheFolderItselfMayBeALink)
{
    TempFolder dir;
    write_bytes(dir / "real" / "a.bin", 42);
    fs::create_directory_symlink(dir / "real", dir / "linked");
    const auto total = folder_total_size(dir / "linked");
    ASSERT_TRUE(total) << total.error();
    EXPECT_EQ(*total, 42U);
}

TEST(FolderTotalSize, ATotalBeyondSixtyFourBitsIsRefused)
{
    // Sparse files on a memory file system report huge sizes without using any space.
    const fs::path shm = "/dev/shm";
    ASSERT_TRUE(fs::is_directory(shm)) << "this test needs a tmpfs at /dev/shm for its sparse files";
    std::string pattern = (shm / "slv-size-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    // Two such files total 2^64 - 2, which still fits in 64 bits; the third takes the sum past the
    // limit, so three are needed whatever order they are visited in.
    constexpr std::uintmax_t huge = (std::uintmax_t{1} << 63) - 1;
    for (const char* name : {"a", "b", "c"}) {
        std::ofstream(dir / name).close();
        fs::resize_file(dir / name, huge);
    }
    const auto total = folder_total_size(dir);
    // Removed before the assertions, since a failing ASSERT returns at once and would leave the
    // folder behind; there is no TempFolder here to delete it.
    fs::remove_all(dir);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error(), modloader_folder_invalid_message);
}

} // namespace
} // namespace slv
