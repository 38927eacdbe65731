// Windows names are UTF-16 and need not be valid: the rules read such a name as no name, as
// they read a Linux name that is not UTF-8, instead of throwing on the watch's thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "validate/folder_walk.h"

namespace slv {
namespace {

namespace fs = std::filesystem;

TEST(Win32FolderWalk, ANameThatIsNotValidUtf16IsTheEmptyName)
{
    struct Case {
        const char* what;
        std::wstring name;
        std::string expected;
    };
    const Case cases[] = {
        {"an unpaired high surrogate", std::wstring(L"cheat") + wchar_t(0xD800) + L".asi", ""},
        {"an unpaired low surrogate", std::wstring(1, wchar_t(0xDC00)) + L".cs", ""},
        {"a pair in the wrong order", std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, ""},
        {"a valid pair", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)} + L".asi", "\xF0\x9F\x98\x80.asi"},
        {"plain letters", L"SUN.CS", "SUN.CS"},
    };
    for (const auto& c : cases) {
        const fs::path path = fs::path(L"C:\\Game Files\\cleo") / c.name;
        std::string name = "not converted";
        EXPECT_NO_THROW(name = utf8_file_name(path)) << c.what;
        EXPECT_EQ(name, c.expected) << c.what;
    }
}

} // namespace
} // namespace slv
