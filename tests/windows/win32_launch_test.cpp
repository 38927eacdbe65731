// Windows-only cases of the launch half: the HWID from the registry's MachineGuid, and package
// entries whose names Windows reads as devices, streams or other names.
#include <gtest/gtest.h>

#include <windows.h>

#include "install/game_package.h"
#include "install/zip_writer.h"
#include "launch/machine_identity.h"
#include "platform/files.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

namespace fs = std::filesystem;

// Sets MachineGuid in the test prefix's registry and puts the old value back afterwards.
class MachineGuidValue {
public:
    MachineGuidValue()
    {
        // Opens the key, or creates it if it is absent. The 64-bit view is named explicitly so
        // that the same key is reached whatever the bitness of the test program.
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, nullptr, 0,
                      KEY_READ | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &m_key, nullptr),
            ERROR_SUCCESS);
        // Sizes are in bytes here: the call takes the buffer's capacity and returns the length of
        // the stored value, which the destructor needs to write it back.
        DWORD size = sizeof m_old;
        m_had_old
            = RegQueryValueExW(m_key, L"MachineGuid", nullptr, nullptr, reinterpret_cast<BYTE*>(m_old), &size)
            == ERROR_SUCCESS;
        m_old_size = size;
    }
    // A copy would close the same key handle twice and restore the value twice.
    MachineGuidValue(const MachineGuidValue&) = delete;
    MachineGuidValue& operator=(const MachineGuidValue&) = delete;
    ~MachineGuidValue()
    {
        if (m_had_old) {
            RegSetValueExW(
                m_key, L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(m_old), m_old_size);
        } else {
            RegDeleteValueW(m_key, L"MachineGuid");
        }
        RegCloseKey(m_key);
    }

    void set(const std::wstring& value)
    {
        // A REG_SZ size is in bytes and counts the terminator: a GUID of 36 characters gives 37 *
        // 2 = 74.
        const auto size = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        ASSERT_EQ(RegSetValueExW(
                      m_key, L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), size),
            ERROR_SUCCESS);
    }

private:
    HKEY m_key = nullptr;
    wchar_t m_old[128] = {};
    DWORD m_old_size = 0;
    bool m_had_old = false;
};

TEST(MachineIdentity, MachineGuidWithHyphensAndSpacesGivesItsHexDigitsInTheirCase)
{
    MachineGuidValue guid;
    // Hyphenated, bare, padded with blanks and a tab, and split by spaces: each spelling must
    // reduce to the same 32 digits. The capital F amid lowercase letters shows that case is kept.
    for (const wchar_t* stored :
        {L"3f2504e0-4F89-11d3-9a0c-0305e82c3301", L"3f2504e04F8911d39a0c0305e82c3301",
            L"  3f2504e0-4F89-11d3-9a0c-0305e82c3301 \t", L"3f2504e0 4F89 11d3 9a0c 0305e82c3301"}) {
        guid.set(stored);
        EXPECT_EQ(read_machine_hwid(), Result<std::string>("3f2504e04F8911d39a0c0305e82c3301"));
    }
}

TEST(GamePackageNames, DevicesStreamsAndTrailingDotsNeverEscapeOrHideAnything)
{
    for (const std::string name : {"CON", "data/nul.txt", "aux.dll", "COM1.asi", "lpt1", "gta_sa.exe:payload",
             "scripts/x.cs:Zone.Identifier:$DATA", "ends.", "ends ", "folder./x.txt", ". ./x.txt",
             "... /x.txt", "..\\..\\evil.dll"}) {
        // A fresh folder for each name, so nothing written for one entry can be blamed on the
        // next.
        test::TempFolder dir;
        const fs::path game = dir.path() / "Game Files";
        const fs::path package = dir.path() / "gtasa.zip";
        test::write_file(
            package, test::make_archive([&](ZipWriter& w) { test::must(w.add(name, "payload")); }));
        // Refusing the entry is fine; writing it anywhere but as a plain file in the folder is not.
        (void)extract_game_package(package, game);
        // The walk starts one level above the game folder, so a file written beside it is seen
        // too.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            const fs::path relative = entry.path().lexically_relative(game);
            if (entry.path() == package || entry.path() == game) {
                continue;
            }
            // A path outside the game folder becomes relative through a leading "..": evil.dll
            // beside "Game Files" gives "../evil.dll".
            EXPECT_FALSE(relative.empty() || *relative.begin() == "..")
                << name << " wrote " << entry.path().string();
            const std::wstring last = entry.path().filename().native();
            // A colon would separate a file from a stream name, and Windows path handling normally
            // drops trailing dots and spaces, so a name on disk with any of these is not a plain
            // one.
            EXPECT_EQ(last.find(L':'), std::wstring::npos) << name;
            EXPECT_NE(last.back(), L'.') << name;
            EXPECT_NE(last.back(), L' ') << name;
        }
    }
}

} // namespace
} // namespace slv
