/*
 * Checks the file helpers against a real temporary folder: replacing a file in one step, telling
 * links from their targets, and reading and removing. Each test sets up a small tree, makes the
 * call, then looks at both the result and what is left on disk. Failures are compared with the
 * system's own error text, so these expectations depend on the error number surviving any cleanup
 * inside the helpers.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "tests/support/temp_folder.h"

namespace slv::platform {
namespace {

using test::TempFolder;

// Counts direct entries only, so a leftover temporary file beside the target turns the expected 1
// into 2.
std::size_t count_entries(const fs::path& dir)
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

TEST(WriteFileAtomic, ReplacesContentAndLeavesNoTemporaryFile)
{
    TempFolder dir;
    test::write_file(dir / "a.cfg", "old content that is longer");
    ASSERT_TRUE(write_file_atomic(dir / "a.cfg", "new"));
    EXPECT_EQ(test::read_file(dir / "a.cfg"), "new");
    EXPECT_EQ(count_entries(dir.path()), 1U);
}

TEST(WriteFileAtomic, FailedWriteKeepsTheOldContent)
{
    TempFolder dir;
    test::write_file(dir / "a.cfg", "1.0.0");
    // A file-size limit makes the write itself fail (EFBIG), as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Only the soft limit is lowered in the copy. The hard limit stays, so a process without
    // privileges can raise the soft one back afterwards.
    rlimit small = old_limit;
    // At most two of the 22 new bytes fit, so the failure comes in the middle of the content and
    // not on opening.
    small.rlim_cur = 2;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit holds for the whole process, so it surrounds this single call and is lifted before
    // any assertion; otherwise later writes, the test report among them, could fail as well.
    const auto result = write_file_atomic(dir / "a.cfg", "2.0.0-with-a-long-tail");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "File too large");
    EXPECT_EQ(test::read_file(dir / "a.cfg"), "1.0.0");
    EXPECT_EQ(count_entries(dir.path()), 1U);
}

TEST(WriteFileAtomic, TargetThatCannotBeReplacedStaysAndTheErrorIsTheSystems)
{
    TempFolder dir;
    test::write_file(dir / "a.cfg" / "inside", "x"); // a non-empty folder where the file should go
    const auto result = write_file_atomic(dir / "a.cfg", "text");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Is a directory");
    EXPECT_EQ(test::read_file(dir / "a.cfg" / "inside"), "x");
    // The one entry is the folder a.cfg itself; a temporary file left by the failed replacement
    // would be a second.
    EXPECT_EQ(count_entries(dir.path()), 1U);
}

// What a path itself is, links never followed; a link to a folder goes with its tree, the folder
// it points at stays.
TEST(Files, OwnKindTellsLinksFromWhatTheyLeadTo)
{
    TempFolder dir;
    test::write_file(dir / "outside" / "keep.txt", "keep");
    test::write_file(dir / "game" / "a.txt", "a");
    fs::create_directory_symlink(dir / "outside", dir / "game" / "folder-link");
    fs::create_symlink(dir / "outside" / "keep.txt", dir / "game" / "file-link");
    fs::create_symlink(dir / "nowhere", dir / "game" / "dangling");
    // "dangling" must be a link and not missing: a check that followed it would find nothing and
    // give the wrong kind.
    const std::pair<const char*, OwnKind> cases[] = {
        {"a.txt", OwnKind::file},
        {"folder-link", OwnKind::link},
        {"file-link", OwnKind::link},
        {"dangling", OwnKind::link},
        {"none", OwnKind::missing},
        {".", OwnKind::folder},
    };
    for (const auto& [name, kind] : cases) {
        EXPECT_EQ(own_kind(dir / "game" / name), kind) << name;
    }
    ASSERT_TRUE(remove_tree(dir / "game"));
    EXPECT_FALSE(path_exists(dir / "game"));
    EXPECT_EQ(test::read_file(dir / "outside" / "keep.txt"), "keep");
}

TEST(Files, ReadAndRemoveReportSystemErrors)
{
    TempFolder dir;
    const auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    // Removing what is not there counts as success, for a tree as for a file, while reading it is
    // an error.
    EXPECT_TRUE(remove_tree(dir / "missing"));
    EXPECT_TRUE(delete_file(dir / "missing"));
    EXPECT_FALSE(path_exists(dir / "missing"));
}

} // namespace
} // namespace slv::platform
