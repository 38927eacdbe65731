// Descriptors the launcher holds never reach the programs it starts: Wine and the game would
// otherwise keep its package, folders and connections open for as long as they run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "install/file_io.h"
#include "install/zip_reader.h"
#include "platform/child_process.h"
#include "platform/folder_beneath.h"
#include "platform/open_file.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/environment.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// The first pass runs while the iterator holds its own descriptor on the folder, so that number
// lands in the list too. The second pass runs after the iterator is gone and keeps only the
// numbers that still have an entry.
std::set<int> open_descriptors()
{
    std::set<int> listed;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        listed.insert(std::stoi(entry.path().filename().string()));
    }
    // The listing's own descriptor is gone by now.
    std::set<int> found;
    // symlink_status looks at the entry itself rather than at what it leads to, so a descriptor
    // counts even if it is a pipe, a socket or a deleted file.
    for (const int fd : listed) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status("/proc/self/fd/" + std::to_string(fd), ec))) {
            found.insert(fd);
        }
    }
    return found;
}

// The descriptor's open flags as the kernel reports them (octal in fdinfo).
bool close_on_exec(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        // substr(6) drops the label, stoul skips the blank after it and reads octal: 02100000 has
        // the 02000000 bit set and gives true, 0100000 gives false. Without a readable flags line
        // the answer is false, which makes the test fail rather than pass.
        if (line.rfind("flags:", 0) == 0) {
            constexpr unsigned long cloexec_flag = 02000000;
            return (std::stoul(line.substr(6), nullptr, 8) & cloexec_flag) != 0;
        }
    }
    return false;
}

// Polls every 10 ms for up to ten seconds. Reading as soon as the name exists is enough only
// because the writer renames a finished file into place.
std::optional<std::string> wait_for_file(const fs::path& path)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return test::read_file(path);
}

TEST(Descriptors, AStartedProgramGetsTheThreeStreamsOnlyWhileFilesAreHeldOpenElsewhere)
{
    TempFolder dir;
    fs::create_directories(dir / "bin");
    // The listing program goes by the name "wine" in a folder put first on PATH, so it is found
    // before any real Wine.
    fs::create_symlink(SLV_LIST_DESCRIPTORS, dir / "bin" / "wine");
    const char* path = std::getenv("PATH");
    test::ScopedEnvironmentVariable on_path("PATH", (dir / "bin").string() + ":" + (path ? path : "/bin"));
    test::write_file(dir / "held.bin", "held");

    // Another thread holds files open the way libraries do, without close-on-exec, until the
    // program has been started.
    std::promise<void> opened;
    std::promise<void> done;
    // The future is taken while the capture is built, before the thread runs; the three streams
    // stay open until finished.wait() returns.
    std::thread holder([&, finished = done.get_future()] {
        std::ifstream a(dir / "held.bin");
        std::ofstream b(dir / "written.bin");
        std::filebuf c;
        c.open(dir / "held.bin", std::ios::in);
        opened.set_value();
        finished.wait();
    });
    opened.get_future().wait();
    auto child = platform::start_windows_program(dir / "listed.txt", {}, dir.path());
    const auto listed = child ? wait_for_file(dir / "listed.txt") : std::nullopt;
    // Released and joined before the first ASSERT: a failed one returns from the test, and
    // destroying a thread that is still joinable would end the whole program.
    done.set_value();
    holder.join();

    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(listed.has_value()) << "the started program wrote no list";
    EXPECT_EQ(*listed, "0\n1\n2\n");
}

TEST(Descriptors, FilesAndFoldersTheLauncherOpensAreCloseOnExec)
{
    TempFolder dir;
    test::write_file(dir / "package.zip", test::make_archive([](ZipWriter&) {}));
    const auto before = open_descriptors();

    OutputFile output;
    ASSERT_TRUE(output.open(dir / "out.bin"));
    OutputFile appended;
    ASSERT_TRUE(appended.open(dir / "out.bin", OutputFile::Mode::append));
    auto archive = ZipArchive::open(dir / "package.zip");
    ASSERT_TRUE(archive) << archive.error();
    auto read = platform::OpenFile::open(dir / "package.zip", platform::OpenFile::Mode::read);
    ASSERT_TRUE(read) << read.error();
    auto folder = platform::FolderBeneath::open(dir / "game");
    ASSERT_TRUE(folder) << folder.error();
    auto file = folder->create_file("sub/inner.bin");
    ASSERT_TRUE(file) << file.error();

    std::set<int> opened;
    for (const int fd : open_descriptors()) {
        if (!before.contains(fd)) {
            opened.insert(fd);
        }
    }
    // Six objects above each hold a descriptor: two outputs, the archive, the read file, the
    // folder and the file inside it. Without this minimum the loop below could pass on an empty
    // set.
    EXPECT_GE(opened.size(), 6U);
    for (const int fd : opened) {
        EXPECT_TRUE(close_on_exec(fd))
            << "descriptor " << fd << " -> " << fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    }
}

} // namespace
} // namespace slv
