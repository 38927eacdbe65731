// The anti-cheat's look inside the game on Windows: a debugger attached to it (which Windows
// reports without naming it) and the modules it has loaded, read through the system.
#include "guard/anticheat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "tests/guard/anticheat_test_support.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"
#include "tests/windows/program_folder.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path)
{
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

// A copy of the do-nothing module under `name`.
fs::path module_file(const TempFolder& dir, const std::string& name, std::uintmax_t size = 0)
{
    return module_copy(beside_this_program(L"slv_module_stand_in.dll"), dir, name, size);
}

TEST(Win32AnticheatFindings, ADebuggerOnTheGameIsFoundAndTheGameEnded)
{
    TempFolder dir;
    DummyProcess game(dir.path(), "gta_sa.exe");
    // This program is the debugger; ending the game ends the debugging with it.
    ASSERT_TRUE(DebugActiveProcess(static_cast<DWORD>(game.pid()))) << GetLastError();
    expect_one_check_finds_debugger("unknown debugger", "unknown debugger", game.pid());
    EXPECT_TRUE(game.ended_by_sigkill());
    DebugActiveProcessStop(static_cast<DWORD>(game.pid()));
}

class Win32LoadedModule : public testing::TestWithParam<ModuleCase> { };

// Windows names modules by backslashed paths; only the file name counts.
TEST_P(Win32LoadedModule, IsJudgedByItsFileName)
{
    TempFolder dir;
    const fs::path module = module_file(dir, GetParam().file_name, GetParam().size);
    DummyProcess game(dir.path(), "gta_sa.exe", std::nullopt, {"SLV_DUMMY_LOAD=" + utf8(module)});
    const std::string name = GetParam().file_name;
    wait_until_loaded(
        game, [&name](const std::string& path) { return path.ends_with("\\" + name); }, name);
    const auto findings = anticheat_findings(own_children_snapshot(), asi_plugin_listed);
    const std::string named = module_path_in_findings(findings, GetParam(), game.pid());
    if (GetParam().reason != nullptr) {
        EXPECT_TRUE(named.ends_with("\\" + name)) << named;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, Win32LoadedModule, testing::ValuesIn(module_cases("unrelated.dll")));

} // namespace
} // namespace slv::test
