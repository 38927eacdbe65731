// The anti-cheat's look inside the game on Windows: a debugger attached to it (which Windows
// reports without naming it) and the modules it has loaded, read through the system.
#include "guard/anticheat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/process_inspect.h"
#include "tests/guard/anticheat_test_support.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"
#include "tests/windows/program_folder.h"

namespace slv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string utf8(const fs::path& path)
{
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

// A copy of the do-nothing module under `name`, padded with zeros to `size` when one is given,
// which the loader does not mind.
fs::path module_file(const TempFolder& dir, const std::string& name, std::uintmax_t size = 0)
{
    const fs::path copy = dir / name;
    fs::copy_file(
        beside_this_program(L"slv_module_stand_in.dll"), copy, fs::copy_options::overwrite_existing);
    if (size != 0) {
        fs::resize_file(copy, size);
    }
    return copy;
}

// The process is started before it loads the module, so the module shows a moment later.
void wait_until_loaded(const DummyProcess& process, const std::string& file_name)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& path : platform::mapped_module_paths(static_cast<std::uint32_t>(process.pid()))) {
            if (path.ends_with("\\" + file_name)) {
                return;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    FAIL() << file_name << " was never loaded into the stand-in game";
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
    wait_until_loaded(game, GetParam().file_name);
    const auto findings = anticheat_findings(own_children_snapshot(), asi_plugin_listed);
    const std::string named = module_path_in_findings(findings, GetParam(), game.pid());
    if (GetParam().reason != nullptr) {
        EXPECT_TRUE(named.ends_with(std::string("\\") + GetParam().file_name)) << named;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, Win32LoadedModule, testing::ValuesIn(module_cases("unrelated.dll")));

} // namespace
} // namespace slv::test
