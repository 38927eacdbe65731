// The Windows services of platform/ against the real system (Wine here): command-line quoting,
// files held open by others, the client's registry values, processes, names and UDP.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include <windows.h>

#include <shellapi.h>

#include "platform/child_process.h"
#include "platform/client_registry.h"
#include "platform/file_details.h"
#include "platform/files.h"
#include "platform/folder_beneath.h"
#include "platform/paths.h"
#include "platform/process_list.h"
#include "platform/system_error.h"
#include "platform/udp_socket.h"
#include "platform/win32/command_line.h"
#include "tests/support/links.h"
#include "tests/support/temp_folder.h"

namespace slv::platform {
namespace {

namespace fs = std::filesystem;

// CommandLineToArgvW returns the pointers and their strings in one block, so the arguments are
// copied out before a single LocalFree releases it all.
std::vector<std::wstring> split_like_windows(const std::wstring& line)
{
    int count = 0;
    wchar_t** parts = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> args(parts, parts + count);
    LocalFree(parts);
    return args;
}

TEST(CommandLine, ArgumentsComeBackUnchangedThroughCommandLineToArgvW)
{
    // These cases aim at the quoting rules. An empty argument vanishes unless written as a pair of
    // quotes. A backslash counts as an escape only before a quote, so the one ending "C:\Game
    // Files\" must be doubled or it would swallow the closing quote. Two backslashes followed by a
    // literal quote need five backslashes before that quote on the line: four for the pair and one
    // for the quote.
    const std::vector<std::vector<std::wstring>> cases = {
        {L"plain", L"two words"},
        {L""},
        {L"", L"after an empty one"},
        {L"say \"hi\""},
        {L"C:\\Game Files\\"},
        {L"trailing\\"},
        {L"two trailing\\\\"},
        {L"backslashes\\\\\"then a quote"},
        {L"\\\\server\\share\\x y"},
        {L"tab\there", L"new\nline"},
        {L"-c", L"127.0.0.1:7777", L"Player_Name"},
    };
    const std::wstring program = L"C:\\Program Files\\Game\\samp.exe";
    for (const auto& args : cases) {
        const auto line = win32::build_command_line(program, args);
        auto back = split_like_windows(line);
        ASSERT_FALSE(back.empty());
        // The program path holds spaces, so it must come back as one piece. It is then removed,
        // leaving just the arguments to compare.
        EXPECT_EQ(back.front(), program);
        back.erase(back.begin());
        EXPECT_EQ(back, args) << "command line: " << fs::path(line).string();
    }
}

TEST(Files, FileHeldOpenWithFullSharingIsMeasuredFlushedReadAndMoved)
{
    test::TempFolder dir;
    const fs::path held = dir.path() / "gta3.img";
    test::write_file(held, "twelve bytes");
    // This handle has write access, so another open succeeds only if it shares writing as well.
    // Its own delete sharing is what permits the file to be renamed while it is open.
    HANDLE other = CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);

    auto details = file_details(held);
    ASSERT_TRUE(details) << details.error();
    EXPECT_EQ(details->kind, FileKind::file);
    EXPECT_EQ(details->size, 12u);
    EXPECT_TRUE(flush_file_to_disk(held));
    EXPECT_EQ(read_file(held).value_or(""), "twelve bytes");

    const fs::path moved = dir.path() / "moved.img";
    test::write_file(moved, "old");
    // The destination already exists and the other handle is still open, so the move must cope
    // with both at once. The handle is closed before the paths are checked.
    auto result = move_replace(held, moved);
    EXPECT_TRUE(result) << result.error();
    CloseHandle(other);
    EXPECT_FALSE(path_exists(held));
    EXPECT_EQ(test::read_file(moved), "twelve bytes");
}

TEST(Files, AtomicWriteReplacesAFileAndFailuresCarryTheSystemsText)
{
    test::TempFolder dir;
    const fs::path target = dir.path() / "settings.json";
    ASSERT_TRUE(write_file_atomic(target, "one"));
    ASSERT_TRUE(write_file_atomic(target, "two"));
    EXPECT_EQ(test::read_file(target), "two");
    // A single entry after two writes shows that no temporary file was left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    const auto missing = read_file(dir.path() / "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().empty());
    // Windows's own message texts end in a line break, which has to be trimmed before the text is
    // used as an error.
    EXPECT_NE(missing.error().back(), '\n');
}

TEST(Files, RemovingATreeTakesFolderLinksAwayWithoutEnteringThem)
{
    test::TempFolder dir;
    test::write_file(dir / "outside" / "keep.txt", "keep");
    test::write_file(dir / "game" / "a.txt", "a");
    test::write_file(dir / "game" / "sub" / "b.txt", "b");
    // One link sits directly in the tree and one in a subfolder, so the removal meets links at
    // both depths.
    for (const fs::path& link : {dir / "game" / "link", dir / "game" / "sub" / "deeper"}) {
        const auto made = test::make_link(dir / "outside", link);
        ASSERT_TRUE(made) << made.error();
        // The kind is that of the link itself, not of the folder it leads to; a removal that took
        // it for a folder would descend into the target.
        EXPECT_EQ(own_kind(link), OwnKind::link);
    }
    EXPECT_EQ(own_kind(dir / "game" / "sub"), OwnKind::folder);
    EXPECT_EQ(own_kind(dir / "game" / "a.txt"), OwnKind::file);
    EXPECT_EQ(own_kind(dir / "game" / "none"), OwnKind::missing);

    const auto removed = remove_tree(dir / "game");
    // The links' target keeps all it held, whatever became of the links.
    EXPECT_EQ(test::read_file(dir / "outside" / "keep.txt"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);
    EXPECT_EQ(own_kind(dir / "game" / "a.txt"), OwnKind::missing);
    EXPECT_EQ(own_kind(dir / "game" / "sub" / "b.txt"), OwnKind::missing);
    if (!test::running_under_wine()) {
        // Windows deletes a junction as itself, so the links go with the tree.
        EXPECT_TRUE(removed) << removed.error();
        EXPECT_EQ(own_kind(dir / "game"), OwnKind::missing);
        return;
    }
    // The links here are Linux's, and Wine deletes a Linux link's target in its place, which
    // fails for a target that holds files: the removal says so, and of the tree only the links
    // and the folders holding them remain (the test folder's removal deletes them from Linux).
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), os_error_text(ERROR_DIR_NOT_EMPTY));
    EXPECT_EQ(own_kind(dir / "game" / "link"), OwnKind::link);
    EXPECT_EQ(own_kind(dir / "game" / "sub" / "deeper"), OwnKind::link);
    // What remains is the first link and "sub", which still holds the second one; a.txt is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "game"), fs::directory_iterator()), 2);
}

TEST(ClientRegistry, ValuesAreStringsWithTheirTerminatorCounted)
{
    // Covers an empty value, a path with backslashes and a space, and UTF-8 text beyond ASCII. The
    // last is three characters, so it is stored as four UTF-16 units, or 8 bytes, with its
    // terminator.
    for (const std::string value : {"Player_Name", "", "Z:\\Game Files\\gta_sa.exe", "\xC3\x89t\xC3\xA9"}) {
        ASSERT_TRUE(write_client_registry_string("SlvTestValue", value));
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\SAMP", 0, KEY_READ, &key), ERROR_SUCCESS);
        DWORD type = 0;
        std::array<BYTE, 512> data{};
        DWORD size = data.size();
        ASSERT_EQ(RegQueryValueExW(key, L"SlvTestValue", nullptr, &type, data.data(), &size), ERROR_SUCCESS);
        // Removed before the contents are checked, so a failed check can't leave the test value in
        // the registry.
        RegDeleteValueW(key, L"SlvTestValue");
        RegCloseKey(key);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        // Built from the returned byte count instead of up to the first null, so the terminator
        // stays in the string and can be checked. An empty value still gives one character here.
        const std::wstring stored(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored.back(), L'\0');
        EXPECT_EQ(fs::path(stored.substr(0, stored.size() - 1)).u8string(),
            std::u8string(value.begin(), value.end()));
    }
}

TEST(FolderBeneath, NamesWindowsReadsAsSomethingElseAreRefusedAndWriteNothing)
{
    test::TempFolder dir;
    auto folder = FolderBeneath::open(dir.path() / "game");
    ASSERT_TRUE(folder) << folder.error();
    // Device names are reserved in any letter case, with an extension, and with spaces before the
    // dot. The other names hold a stream separator, end in a dot or space, or lead upwards, and
    // some have the bad part in a folder instead of the last name.
    for (const char* name : {"CON", "nul.txt", "Aux", "com1", "LPT9.log", "CON .txt", "conin$", "data:stream",
             "file.txt:hidden:$DATA", "ends with a dot.", "ends with a space ", ". .", "..", "sub/prn/x.txt",
             "sub./x.txt"}) {
        auto file = folder->create_file(fs::u8path(name));
        EXPECT_FALSE(file) << name;
    }
    // The check must come before any folder is made: handling "sub/prn/x.txt" piece by piece would
    // leave "sub" behind.
    EXPECT_TRUE(fs::is_empty(dir.path() / "game"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // The parent folders don't exist yet, so creating the file has to create them as well.
    auto ordinary = folder->create_file("models/coll/peds.col");
    ASSERT_TRUE(ordinary) << ordinary.error();
    ASSERT_TRUE(ordinary->write(std::span<const char>("abc", 3)));
    ASSERT_TRUE(ordinary->close());
    EXPECT_EQ(test::read_file(dir.path() / "game" / "models" / "coll" / "peds.col"), "abc");
}

TEST(Paths, TheProgramAndTheUsersFoldersAreFound)
{
    const auto program = executable_path();
    ASSERT_TRUE(program);
    // The name is fixed here and in the process listing test, so renaming the test program means
    // changing both.
    EXPECT_EQ(program->filename(), "platform_tests.exe");
    const auto local = local_app_data_dir();
    ASSERT_TRUE(local);
    EXPECT_TRUE(platform::is_directory(*local));
    EXPECT_TRUE(platform::is_directory(temp_dir()));
    EXPECT_TRUE(can_create_files_in(temp_dir()));
}

// Not a test of its own: the long-running child the process tests start and end.
TEST(ChildHelper, DISABLED_Sleeps)
{
    // Longer than the 20 seconds the process test waits, so a child that merely finishes its sleep
    // can't pass for one that was ended.
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A process handle becomes signalled when the process exits, so the wait returns early on success
// and gives false once the limit runs out. Waiting needs no more than the SYNCHRONIZE right.
bool ends_within(std::uint32_t pid, std::chrono::milliseconds limit)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return true; // already gone
    }
    const bool ended = WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

TEST(Processes, AStartedProgramIsListedAndEndedByBothMeans)
{
    const auto self = executable_path();
    ASSERT_TRUE(self);
    using End = Result<void> (*)(std::uint32_t);
    for (const End end : {End{&kill_process}, End{&terminate_process}}) {
        // The child is this same program, told to run just the disabled sleeping test. Without the
        // first flag it would skip that test and exit at once, before it could be listed.
        auto child = start_windows_program(
            *self, {"--gtest_also_run_disabled_tests", "--gtest_filter=ChildHelper.*"}, self->parent_path());
        ASSERT_TRUE(child) << child.error();
        const std::uint32_t pid = child->pid();
        bool listed = false;
        for (const auto& process : process_snapshot()) {
            listed = listed || (process.pid == pid && process.name == "platform_tests.exe");
        }
        EXPECT_TRUE(listed);
        auto ended = end(pid);
        EXPECT_TRUE(ended) << ended.error();
        EXPECT_TRUE(ends_within(pid, std::chrono::seconds(20)));
    }
    EXPECT_FALSE(terminate_process(0x7ffffff0));
}

TEST(UdpSocket, DatagramsTravelOverLoopbackAndAReceiveTimesOut)
{
    // Port 0 lets the system pick a free port, so runs can't collide on a fixed one; the chosen
    // number is read back below.
    auto server = UdpSocket::bind_ipv4({127, 0, 0, 1}, 0);
    auto client = UdpSocket::bind_ipv4({127, 0, 0, 1}, 0);
    ASSERT_TRUE(server && client);
    const auto port = server->local_port();
    ASSERT_TRUE(port);
    const std::array<std::uint8_t, 4> query = {'S', 'A', 'M', 'P'};
    ASSERT_EQ(client->send_to({127, 0, 0, 1}, *port, query).value_or(0), 4u);
    // Smaller than the four-byte query on purpose. Winsock reports a datagram that doesn't fit as
    // an error, yet the receive must succeed with the two bytes that did.
    std::array<std::uint8_t, 2> small{};
    auto received = server->receive_from(small);
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(received->size, 2u);
    EXPECT_EQ(received->port, client->local_port().value_or(0));

    // Nothing was sent to the client, so the receive can end only through this timeout; without it
    // the test would hang.
    ASSERT_TRUE(client->set_receive_timeout(std::chrono::milliseconds(50)));
    std::array<std::uint8_t, 16> buffer{};
    const auto nothing = client->receive(buffer);
    ASSERT_FALSE(nothing);
    EXPECT_FALSE(nothing.error().empty());
}

} // namespace
} // namespace slv::platform
