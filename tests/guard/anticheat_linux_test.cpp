// The anti-cheat's look inside the game on Linux: a tracer attached with ptrace, and modules
// mapped into the game by the dynamic loader.
#include "guard/anticheat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_inspect.h"
#include "tests/guard/anticheat_test_support.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A process of this program's own that traces `target` until it is killed: forked, so that it is
// a real tracer other than the test itself, under the name "tracer-test", or running `program`
// (tests/guard/tracer_stand_in.c under a file name of the test's choosing).
class Tracer {
public:
    explicit Tracer(pid_t target, const std::optional<fs::path>& program = std::nullopt)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            throw std::runtime_error("pipe");
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            if (program) {
                const std::string target_text = std::to_string(target);
                const std::string report_text = std::to_string(ready[1]);
                ::execl(program->c_str(), program->c_str(), target_text.c_str(), report_text.c_str(), nullptr);
                ::_exit(127);
            }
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
            throw std::runtime_error("the tracer could not attach with PTRACE_SEIZE");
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

// A copy of a small shared library under `name`, mapped into a dummy game by the dynamic loader.
fs::path module_file(const TempFolder& dir, const std::string& name, std::uintmax_t size = 0)
{
    const fs::path library = "/lib/x86_64-linux-gnu/libdl.so.2";
    if (!fs::exists(library)) {
        throw std::runtime_error(
            library.string() + " is missing; the module tests need a small shared library");
    }
    return module_copy(library, dir, name, size);
}

// The dynamic loader maps the preloaded file under the very path it was given.
void wait_until_mapped(const DummyProcess& process, const fs::path& file)
{
    wait_until_loaded(
        process, [&file](const std::string& path) { return path == file.string(); }, file.string());
}

TEST(AnticheatFindings, ATracerOnTheGameIsFoundAndEnded)
{
    TempFolder dir;
    DummyProcess game(dir.path(), "gta_sa.exe");
    Tracer tracer(game.pid());
    expect_one_check_finds_debugger(
        "tracer-test", "tracer-test (pid: " + std::to_string(tracer.pid()) + ")", game.pid());
    EXPECT_TRUE(tracer.ended_by_sigkill());
    EXPECT_TRUE(game.ended_by_sigkill());
}

class MappedModule : public testing::TestWithParam<ModuleCase> { };

// Wine's server traces its programs now and then and is let be; a debugger that merely takes its
// name is not.
TEST(AnticheatFindings, ATracerNamedWineserverIsFoundAndEnded)
{
    TempFolder dir;
    for (const char* name : {"wineserver", "wineserver64"}) {
        const fs::path program = dir / name;
        fs::copy_file(SLV_TRACER_STAND_IN, program, fs::copy_options::overwrite_existing);
        DummyProcess game(dir.path(), "gta_sa.exe");
        Tracer tracer(game.pid(), program);
        expect_one_check_finds_debugger(
            name, std::string(name) + " (pid: " + std::to_string(tracer.pid()) + ")", game.pid());
        EXPECT_TRUE(tracer.ended_by_sigkill()) << name;
        EXPECT_TRUE(game.ended_by_sigkill()) << name;
    }
}

// What clears a tracer is the program file it runs: Wine's installed server, not a copy of it
// elsewhere, whatever either is called.
TEST(AnticheatFindings, OnlyTheInstalledWineServerIsLetBe)
{
    const fs::path installed = "/usr/lib/wine/wineserver64";
    if (!fs::exists(installed)) {
        FAIL() << installed << " is missing; install Debian's wine64";
    }
    TempFolder dir;
    fs::copy_file(installed, dir / "wineserver");
    struct Case {
        fs::path program;
        bool cleared;
    };
    for (const Case& c : {Case{installed, true}, Case{dir / "wineserver", false}}) {
        // Each server gets a prefix of its own, and stays in the foreground until killed.
        const fs::path prefix = dir / ("prefix-" + std::to_string(c.cleared));
        fs::create_directories(prefix);
        const pid_t server = ::fork();
        if (server == 0) {
            ::setenv("WINEPREFIX", prefix.c_str(), 1);
            ::execl(c.program.c_str(), c.program.c_str(), "-f", "-p", nullptr);
            ::_exit(127);
        }
        const fs::path exe = "/proc/" + std::to_string(server) + "/exe";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::error_code ec;
        while (fs::read_symlink(exe, ec) != c.program && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(fs::read_symlink(exe, ec), c.program);
        EXPECT_EQ(platform::runs_system_wine_server(static_cast<std::uint32_t>(server)), c.cleared)
            << c.program;
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
    }
}

TEST_P(MappedModule, IsJudgedByItsFileName)
{
    TempFolder dir;
    const fs::path module = module_file(dir, GetParam().file_name, GetParam().size);
    DummyProcess game(dir.path(), "gta_sa.exe", std::nullopt, {"LD_PRELOAD=" + module.string()});
    wait_until_mapped(game, module);
    const auto findings = anticheat_findings(own_children_snapshot(), asi_plugin_listed);
    const std::string named = module_path_in_findings(findings, GetParam(), game.pid());
    if (GetParam().reason != nullptr) {
        EXPECT_EQ(named, module.string());
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, MappedModule, testing::ValuesIn(module_cases("unrelated.so")));

TEST(AnticheatFindings, AModuleInTheGameIsFoundWhenTheAllowlistSaysSo)
{
    TempFolder dir;
    const fs::path module = module_file(dir, "custom.asi");
    DummyProcess game(dir.path(), "gta_sa.exe", std::nullopt, {"LD_PRELOAD=" + module.string()});
    wait_until_mapped(game, module);
    const auto snapshot = own_children_snapshot();
    EXPECT_TRUE(anticheat_findings(snapshot, [&module](std::string_view path) {
        return path == module.string();
    }).empty());
    EXPECT_EQ(anticheat_findings(snapshot, [](std::string_view) { return false; }).size(), 1U);
}

// While an install holds the game folder, a loaded plugin's file may be half-way through it: the
// plugin check waits for the round after the install, and then finds the unlisted plugin.
TEST(AnticheatWatch, LeavesOutThePluginCheckWhileAnInstallHoldsTheFolder)
{
    TempFolder dir;
    const fs::path module = module_file(dir, "custom.asi");
    DummyProcess game(dir.path(), "gta_sa.exe", std::nullopt, {"LD_PRELOAD=" + module.string()});
    wait_until_mapped(game, module);
    GameFolderGate gate;
    std::ostringstream diagnostics;
    AlertRecorder alerts;
    AnticheatResponse response = own_children_response(diagnostics);
    response.folder_gate = &gate;
    AnticheatWatch watch("player", "HWID", alerts.alert(), response);
    {
        const auto install = gate.begin_install();
        ASSERT_TRUE(install);
        watch.check(own_children_snapshot());
        EXPECT_TRUE(alerts.alerts().empty());
        EXPECT_TRUE(game.running());
    }
    watch.check(own_children_snapshot());
    EXPECT_EQ(alerts.alerts(), std::vector<std::string>{"player|HWID|Unlisted ASI plugin (custom.asi)"});
    EXPECT_TRUE(game.ended_by_sigkill());
}

} // namespace
} // namespace slv::test
