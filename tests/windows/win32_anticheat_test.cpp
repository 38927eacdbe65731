// The anti-cheat's look inside the game on Windows: a debugger attached to it (which Windows
// reports without naming it) and the modules it has loaded, read through the system.
#include "guard/anticheat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/process_inspect.h"
#include "tests/guard/anticheat_test_support.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using namespace std::chrono_literals;
using test::AlertRecorder;
using test::DummyProcess;
using test::own_children_response;
using test::TempFolder;
namespace fs = std::filesystem;

fs::path beside_this_program(const wchar_t* name)
{
    std::wstring own(MAX_PATH, L'\0');
    own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    return fs::path(own).parent_path() / name;
}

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
    fs::copy_file(beside_this_program(L"slv_module_stand_in.dll"), copy, fs::copy_options::overwrite_existing);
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
    std::ostringstream diagnostics;
    AlertRecorder recorder;
    AnticheatWatch watch("ucp", "HWID", recorder.alert(), own_children_response(diagnostics));
    watch.check(test::own_children_snapshot());

    EXPECT_EQ(recorder.alerts(),
        std::vector<std::string>{"ucp|HWID|Debugger attached to the game (unknown debugger)"});
    EXPECT_NE(diagnostics.str().find(
                  "Anti-cheat: unknown debugger is tracing gta_sa.exe (pid: " + std::to_string(game.pid()) + ")\n"),
        std::string::npos)
        << diagnostics.str();
    EXPECT_TRUE(game.ended_by_sigkill());
    DebugActiveProcessStop(static_cast<DWORD>(game.pid()));
}

struct ModuleCase {
    const char* file_name;
    std::uintmax_t size; // 0: the module's own
    const char* reason; // nullptr: allowed
};

void PrintTo(const ModuleCase& c, std::ostream* out)
{
    *out << c.file_name;
}

class Win32LoadedModule : public testing::TestWithParam<ModuleCase> { };

// Windows names modules by backslashed paths; only the file name counts.
TEST_P(Win32LoadedModule, IsJudgedByItsFileName)
{
    TempFolder dir;
    const fs::path module = module_file(dir, GetParam().file_name, GetParam().size);
    DummyProcess game(dir.path(), "gta_sa.exe", std::nullopt, {"SLV_DUMMY_LOAD=" + utf8(module)});
    wait_until_loaded(game, GetParam().file_name);
    const auto findings = anticheat_findings(test::own_children_snapshot(), asi_plugin_listed);

    if (GetParam().reason == nullptr) {
        EXPECT_TRUE(findings.empty());
        return;
    }
    ASSERT_EQ(findings.size(), 1U);
    EXPECT_EQ(findings[0].kind, FindingKind::module);
    EXPECT_EQ(findings[0].reason, GetParam().reason);
    EXPECT_TRUE(findings[0].diagnostic.starts_with("Anti-cheat: forbidden module "));
    EXPECT_TRUE(findings[0].diagnostic.ends_with(std::string("\\") + GetParam().file_name + " in gta_sa.exe (pid: "
        + std::to_string(game.pid()) + ")\n"))
        << findings[0].diagnostic;
}

INSTANTIATE_TEST_SUITE_P(Modules, Win32LoadedModule,
    testing::Values(ModuleCase{"SAMPFUNCS.asi", 0, "SAMPFUNCS (SAMPFUNCS.asi)"},
        ModuleCase{"speedhack-x86_64.dll", 0, "Cheat Engine speed hack (speedhack-x86_64.dll)"},
        ModuleCase{"aimbot.asi", 0, "Unlisted ASI plugin (aimbot.asi)"},
        ModuleCase{"SAMP.asi", 1474560, nullptr}, // listed, with its listed size
        ModuleCase{"samp.asi", 1474565, "Unlisted ASI plugin (samp.asi)"}, // five bytes too many
        ModuleCase{"unrelated.dll", 0, nullptr}));

} // namespace
} // namespace slv
