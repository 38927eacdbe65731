#include "guard/anticheat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_inspect.h"
#include "process/forbidden_tools.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using namespace std::chrono_literals;
using test::DummyProcess;
using test::TempFolder;
namespace fs = std::filesystem;

// Alerts as the alert channel would receive them; any thread may send.
class AlertRecorder {
public:
    CheatAlert alert()
    {
        return [this](std::string_view ucp, std::string_view hwid, std::string_view reason) {
            const std::lock_guard lock(m_mutex);
            m_alerts.push_back(std::string(ucp) + "|" + std::string(hwid) + "|" + std::string(reason));
        };
    }
    std::vector<std::string> alerts() const
    {
        const std::lock_guard lock(m_mutex);
        return m_alerts;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_alerts;
};

// The real process control, confined to this test program's own children.
AnticheatResponse own_children_response(std::ostream& diagnostics)
{
    AnticheatResponse response;
    response.end_game = [&diagnostics] { kill_game_processes(test::own_children_snapshot, diagnostics); };
    response.end_cheat_tools = [] { kill_cheat_tools(test::own_children_snapshot); };
    response.diagnostics = &diagnostics;
    return response;
}

// Records what would be ended, in order, and ends nothing.
struct ResponseLog {
    std::vector<std::string> actions;
    std::ostringstream diagnostics;

    AnticheatResponse response()
    {
        AnticheatResponse r;
        r.end_game = [this] { actions.emplace_back("game"); };
        r.end_cheat_tools = [this] { actions.emplace_back("tools"); };
        r.end_process = [this](std::uint32_t pid) { actions.push_back("pid " + std::to_string(pid)); };
        r.diagnostics = &diagnostics;
        return r;
    }
};

// A process of this program's own that traces `target` under the name "tracer-test", until it
// is killed. Forked, so that it is a real tracer other than the test itself.
class Tracer {
public:
    explicit Tracer(pid_t target)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("pipe");
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, "tracer-test", 0, 0, 0);
            const char ok = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 'y' : 'n';
            (void)::write(ready[1], &ok, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char ok = 'n';
        const bool got = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
        if (!got || ok != 'y') {
            end();
            throw std::runtime_error("the forked tracer could not attach with PTRACE_SEIZE");
        }
    }
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;
    ~Tracer() { end(); }

    [[nodiscard]] pid_t pid() const { return m_pid; }

    // Waits up to ten seconds for the tracer to end; true when SIGKILL ended it.
    bool ended_by_sigkill()
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    void end()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

// A copy of a small shared library under `name`, mapped into a dummy game by the dynamic loader;
// padded with zeros to `size` when one is given, which the loader does not mind.
fs::path module_file(const TempFolder& dir, const std::string& name, std::uintmax_t size = 0)
{
    const fs::path library = "/lib/x86_64-linux-gnu/libdl.so.2";
    if (!fs::exists(library)) {
        throw std::runtime_error(
            library.string() + " is missing; the module tests need a small shared library");
    }
    const fs::path copy = dir / name;
    fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
    if (size != 0) {
        fs::resize_file(copy, size);
    }
    return copy;
}

// The spawn returns once the program is executed; the dynamic loader maps the preloaded file a
// moment later.
void wait_until_mapped(const DummyProcess& process, const fs::path& file)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto paths = platform::mapped_module_paths(static_cast<std::uint32_t>(process.pid()));
        if (std::ranges::find(paths, file.string()) != paths.end()) {
            return;
        }
        std::this_thread::sleep_for(2ms);
    }
    FAIL() << file << " was never mapped into the dummy game";
}

TEST(AnticheatFirstTest, RefusesAForbiddenProgramByName)
{
    EXPECT_TRUE(anticheat_first_test({}));
    EXPECT_TRUE(anticheat_first_test({{1, "systemd"}, {7, "gta_sa.exe"}, {8, "gdb-add-index"}}));
    const auto refused
        = anticheat_first_test({{1, "systemd"}, {9, "CheatEngine-x86_64.exe"}, {10, "scanmem"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        "Program 'CheatEngine-x86_64.exe' tidak dibenarkan. Tutup program tersebut sebelum bermain.");
}

TEST(AnticheatFindings, ATracerOnTheGameIsFoundAndEnded)
{
    TempFolder dir;
    DummyProcess game(dir.path(), "gta_sa.exe");
    Tracer tracer(game.pid());
    std::ostringstream diagnostics;
    AlertRecorder recorder;
    AnticheatWatch watch("ucp", "HWID", recorder.alert(), own_children_response(diagnostics));
    watch.check(test::own_children_snapshot());

    EXPECT_EQ(
        recorder.alerts(), std::vector<std::string>{"ucp|HWID|Debugger attached to the game (tracer-test)"});
    EXPECT_NE(diagnostics.str().find("Anti-cheat: tracer-test (pid: " + std::to_string(tracer.pid())
                  + ") is tracing gta_sa.exe (pid: " + std::to_string(game.pid()) + ")\n"),
        std::string::npos)
        << diagnostics.str();
    EXPECT_TRUE(tracer.ended_by_sigkill());
    EXPECT_TRUE(game.ended_by_sigkill());
}

struct ModuleCase {
    const char* file_name;
    std::uintmax_t size; // 0: the library's own
    const char* reason; // nullptr: allowed
};

void PrintTo(const ModuleCase& c, std::ostream* out)
{
    *out << c.file_name;
}

class MappedModule : public testing::TestWithParam<ModuleCase> { };

TEST_P(MappedModule, IsJudgedByItsFileName)
{
    TempFolder dir;
    const fs::path module = module_file(dir, GetParam().file_name, GetParam().size);
    DummyProcess game(dir.path(), "gta_sa.exe", std::nullopt, {"LD_PRELOAD=" + module.string()});
    wait_until_mapped(game, module);
    const auto findings = anticheat_findings(test::own_children_snapshot(), asi_plugin_listed);

    if (GetParam().reason == nullptr) {
        EXPECT_TRUE(findings.empty());
        return;
    }
    ASSERT_EQ(findings.size(), 1U);
    EXPECT_EQ(findings[0].kind, FindingKind::module);
    EXPECT_EQ(findings[0].reason, GetParam().reason);
    EXPECT_EQ(findings[0].diagnostic,
        "Anti-cheat: forbidden module " + module.string()
            + " in gta_sa.exe (pid: " + std::to_string(game.pid()) + ")\n");
}

INSTANTIATE_TEST_SUITE_P(Modules, MappedModule,
    testing::Values(ModuleCase{"SAMPFUNCS.asi", 0, "SAMPFUNCS (SAMPFUNCS.asi)"},
        ModuleCase{"speedhack-x86_64.dll", 0, "Cheat Engine speed hack (speedhack-x86_64.dll)"},
        ModuleCase{"aimbot.asi", 0, "Unlisted ASI plugin (aimbot.asi)"},
        ModuleCase{"SAMP.asi", 1474560, nullptr}, // listed, with its listed size
        ModuleCase{"samp.asi", 1474565, "Unlisted ASI plugin (samp.asi)"}, // five bytes too many
        ModuleCase{"unrelated.so", 0, nullptr}));

TEST(AnticheatFindings, AModuleInTheGameIsFoundWhenTheAllowlistSaysSo)
{
    TempFolder dir;
    const fs::path module = module_file(dir, "custom.asi");
    DummyProcess game(dir.path(), "gta_sa.exe", std::nullopt, {"LD_PRELOAD=" + module.string()});
    wait_until_mapped(game, module);
    const auto snapshot = test::own_children_snapshot();
    EXPECT_TRUE(anticheat_findings(snapshot, [&module](std::string_view path) {
        return path == module.string();
    }).empty());
    EXPECT_EQ(anticheat_findings(snapshot, [](std::string_view) { return false; }).size(), 1U);
}

TEST(AnticheatWatch, AlertsEachFindingOncePerGameSession)
{
    TempFolder dir;
    DummyProcess scanner(dir.path(), "scanmem");
    ResponseLog log;
    AlertRecorder recorder;
    AnticheatWatch watch("ucp", "hwid", recorder.alert(), log.response());

    // No game: the watch idles, whatever else runs.
    watch.check(test::own_children_snapshot());
    EXPECT_TRUE(recorder.alerts().empty());
    EXPECT_TRUE(log.actions.empty());

    auto game = std::make_unique<DummyProcess>(dir.path(), "gta_sa.exe");
    for (int i = 0; i < 3; ++i) {
        watch.check(test::own_children_snapshot());
    }
    EXPECT_EQ(recorder.alerts(), std::vector<std::string>{"ucp|hwid|scanmem memory scanner (scanmem)"});
    // The game is ended on every look, in case an earlier attempt failed.
    EXPECT_EQ(log.actions, (std::vector<std::string>{"tools", "game", "tools", "game", "tools", "game"}));

    DummyProcess debugger(dir.path(), "x64dbg.exe");
    watch.check(test::own_children_snapshot());
    watch.check(test::own_children_snapshot());
    EXPECT_EQ(recorder.alerts().size(), 2U);
    EXPECT_EQ(recorder.alerts().back(), "ucp|hwid|x64dbg debugger (x64dbg.exe)");

    // The game ends; the next game is a new session.
    game.reset();
    watch.check(test::own_children_snapshot());
    EXPECT_EQ(recorder.alerts().size(), 2U);
    game = std::make_unique<DummyProcess>(dir.path(), "gta_sa.exe");
    watch.check(test::own_children_snapshot());
    EXPECT_EQ(recorder.alerts().size(), 4U);
    const std::string diagnostics = log.diagnostics.str();
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 4) << diagnostics;
}

TEST(AnticheatWatch, RunsOnItsThreadAndEndsTheGameAndTheTool)
{
    TempFolder dir;
    DummyProcess game(dir.path(), "gta_sa.exe");
    DummyProcess scanner(dir.path(), "gameconqueror");
    std::ostringstream diagnostics;
    AlertRecorder recorder;
    {
        std::jthread thread([&](const std::stop_token& stop) {
            AnticheatWatch watch("ucp", "hwid", recorder.alert(), own_children_response(diagnostics));
            watch.run(stop, 20ms, test::own_children_snapshot);
        });
        EXPECT_TRUE(scanner.ended_by_sigkill());
        EXPECT_TRUE(game.ended_by_sigkill());
    }
    EXPECT_EQ(
        recorder.alerts(), std::vector<std::string>{"ucp|hwid|GameConqueror memory scanner (gameconqueror)"});
}

TEST(AnticheatPrelaunchScan, AlertsEndsToolsThenTheGameAndRefuses)
{
    TempFolder dir;
    DummyProcess scanner(dir.path(), "scanmem");
    ResponseLog log;
    AlertRecorder recorder;
    const auto refused = anticheat_prelaunch_scan(
        test::own_children_snapshot(), "ucp", "UNKNOWN", recorder.alert(), log.response());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Program 'scanmem' tidak dibenarkan. Tutup program tersebut sebelum bermain.");
    EXPECT_EQ(recorder.alerts(), std::vector<std::string>{"ucp|UNKNOWN|scanmem memory scanner (scanmem)"});
    EXPECT_EQ(log.actions, (std::vector<std::string>{"tools", "game"}));
}

TEST(AnticheatPrelaunchScan, WithoutFindingsDoesNothing)
{
    TempFolder dir;
    DummyProcess bystander(dir.path(), "gdb-add-index");
    ResponseLog log;
    AlertRecorder recorder;
    EXPECT_TRUE(anticheat_prelaunch_scan(
        test::own_children_snapshot(), "ucp", "hwid", recorder.alert(), log.response()));
    EXPECT_TRUE(recorder.alerts().empty());
    EXPECT_TRUE(log.actions.empty());
    EXPECT_EQ(log.diagnostics.str(), "");
}

} // namespace
} // namespace slv
