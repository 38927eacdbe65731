// The anti-cheat's look inside the game on Linux: a tracer attached with ptrace, and modules
// mapped into the game by the dynamic loader.
#include "guard/anticheat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/guard/anticheat_test_support.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
