// The launcher's own commands, wired as the program wires them, against a running stack: the
// player count the page shows, and PLAY's version check and full install of the demo package.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "app/launcher_commands.h"
#include "core/text.h"
#include "install/package_update.h"
#include "launch/client_library.h"
#include "launch/launch_sequence.h"
#include "shell/command_dispatcher.h"
#include "status/server_endpoint.h"
#include "storage/launcher_folders.h"
#include "tests/devstack/child_process.h"
#include "tests/support/dummy_process.h"
#include "tests/support/environment.h"
#include "tests/support/wine_stand_in.h"
#include "validate/folder_size.h"
#include "validate/modloader_pack.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

// Keeps the events a command emits, in order of arrival. The mutex lets one thread emit while the
// test's thread takes.
class RecordingWindow : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override
    {
        const std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, Json>> take()
    {
        // Handing over the list also empties it, so each take returns only what came since the one
        // before. The tests use this to tell the events of successive commands apart.
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_events;
};

// Joins a real stack process to the launcher's commands, all under one temporary folder. The order
// of the members matters: m_dir comes first because m_folders is built from it, and m_pool
// precedes the dispatcher that takes it. Destruction runs the other way, so the pool goes before
// the settings and folders, and the stack is stopped before its state folder is removed.
class LauncherAgainstStack : public ::testing::Test {
protected:
    static void SetUpTestSuite() { clear_proxy_environment(); }

    // Each test calls this itself, since the stack's arguments differ between tests.
    void start(const std::vector<std::string>& args = {})
    {
        // The launcher's folder is where its program lies, so it always exists.
        fs::create_directories(m_folders.launcher_dir());
        // The prepared state must be in place before the stack starts, or the stack would make its
        // own. The settings can be read only after the constructor returns, because they contain
        // the ports the system picked.
        copy_prepared_state(m_dir / "state");
        m_stack = std::make_unique<StackProcess>(m_dir / "state", args);
        m_settings = m_stack->settings();
        register_launcher_commands(m_dispatcher, m_settings, m_folders, m_folder_gate);
    }

    Result<Json> call(std::string_view command, const Json& args = Json::object())
    {
        // The callback shares ownership of the promise, so a reply that arrives after the wait
        // below has given up still finds a live object to set.
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        auto future = promise->get_future();
        // Turns the dispatcher's callback into a blocking call: the callback fulfils the promise
        // and the test's thread waits on the future.
        m_dispatcher.dispatch_command(command, args, m_window,
                                      [promise](Result<Json> result) { promise->set_value(std::move(result)); });
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply to " << command;
            return fail("no reply");
        }
        return future.get();
    }

    fs::path game_dir() const { return m_folders.game_dir(); }

    TempFolder m_dir;
    std::unique_ptr<StackProcess> m_stack;
    DeploymentSettings m_settings;
    LauncherFolders m_folders{m_dir / "launcher", m_dir / "local-app-data", m_dir / "tmp"};
    GameFolderGate m_folder_gate;
    WorkerPool m_pool{2};
    CommandDispatcher m_dispatcher{m_pool};
    std::shared_ptr<RecordingWindow> m_window = std::make_shared<RecordingWindow>();
};

TEST_F(LauncherAgainstStack, PlayerCountComesFromTheStacksGameServer)
{
    start({"--players", "23", "--slots", "150"});
    const auto counts = call("get_samp_server_population");
    ASSERT_TRUE(counts) << counts.error();
    // Comparing the dumped text checks the order of the keys as well as the values given on the
    // command line above.
    EXPECT_EQ(counts->dump(), R"({"players":23,"maxPlayers":150})");

    // With the stack gone the page gets the launcher's own error text.
    m_stack->stop();
    // m_settings still holds the stopped stack's ports, so this request goes to an address where
    // the stack no longer answers.
    const auto gone = call("get_samp_server_population");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), address_fetch_failed_message);
}

std::vector<std::uint64_t> progress_values(const std::vector<std::pair<std::string, Json>>& events)
{
    // Other events are skipped, and the order of arrival is kept so that the caller can check that
    // progress does not go backwards.
    std::vector<std::uint64_t> values;
    for (const auto& [name, payload] : events) {
        if (name == gta_progress_event) {
            values.push_back(payload.get<std::uint64_t>());
        }
    }
    return values;
}

TEST_F(LauncherAgainstStack, PlayInstallsTheDemoPackageAndReinstallsAfterAPublish)
{
    start();

    const auto first = call("download_gta_sa");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, package_installed_message);
    const auto progress = progress_values(m_window->take());
    ASSERT_GT(progress.size(), 100U) << "one event per 8192-byte piece";
    // Sorted allows equal neighbours, which is needed here: with so many pieces, several in a row
    // can fall on the same percentage.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100U);
    EXPECT_EQ(read_file(m_folders.installed_version_file()), "demo-1");

    // What was installed is the game folder the community's rules accept.
    const auto custom = folder_total_size(game_dir() / "CustomSAA2");
    ASSERT_TRUE(custom);
    EXPECT_EQ(*custom, 10469934U);
    const auto pack = folder_total_size(game_dir() / "modloader" / "SLV Mod");
    ASSERT_TRUE(pack);
    const std::string figure = read_file(m_stack->state_dir() / "package" / "published" / "modloader.txt");
    EXPECT_EQ(parse_modloader_size(figure), *pack) << figure;
    EXPECT_GE(fs::file_size(game_dir() / "samp.dll"), 2199552U);
    EXPECT_FALSE(fs::exists(m_folders.launcher_dir() / "gtasa.zip"));

    const auto second = call("download_gta_sa");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, already_up_to_date_message);
    // The take after the first install emptied the list, so anything found here would come from
    // the second call.
    EXPECT_TRUE(progress_values(m_window->take()).empty());

    // The publish runs as a separate process on the same state folder while the stack goes on
    // serving it, and moves the version from demo-1 to demo-2.
    const auto published = run_program(devstack_program(), {"publish", "--state", m_stack->state_dir().string()});
    ASSERT_EQ(published.exit_code, 0) << published.err;
    // The log only grows while the stack runs, so its present length marks where the lines of the
    // next update begin.
    const std::size_t log_before = m_stack->log().size();
    const auto third = call("download_gta_sa");
    ASSERT_TRUE(third) << third.error();
    // The new release comes by difference: ranges of the package only, never the whole of it.
    const std::string update_log = m_stack->log().substr(log_before);
    EXPECT_NE(update_log.find("GET /PC-Update1.5/gtasa.zip?ts="), std::string::npos) << update_log;
    // The search starts at the first package request, so a 200 for an earlier request, such as a
    // version check, does not count. From there on, no logged line may end in 200; a range is
    // answered with 206.
    EXPECT_EQ(update_log.find(" 200\n", update_log.find("/PC-Update1.5/gtasa.zip")), std::string::npos)
        << update_log;
    EXPECT_EQ(*third, package_installed_message);
    EXPECT_FALSE(progress_values(m_window->take()).empty());
    EXPECT_EQ(read_file(m_folders.installed_version_file()), "demo-2");
    EXPECT_EQ(trim_unicode(read_file(game_dir() / "demo-version.txt")), "demo-2");
}

TEST_F(LauncherAgainstStack, PlayInstallsRegistersValidatesAndStartsTheClient)
{
    // This has to come first: the size cache and the launch context below are built from
    // m_settings, which start fills in.
    start();
    WineStandIn wine(m_dir / "wine-bin");
    LaunchState state;
    ModLoaderSizeCache modloader{m_settings};
    SteadyLaunchClock clock;
    std::vector<LaunchedGame> watched;
    const LaunchContext context{m_settings, m_folders, state, modloader, clock, cheat_alert_for(m_settings),
                                own_children_snapshot,
                                [&watched](const LaunchContext&, const LaunchedGame& game) { watched.push_back(game); }};
    // start registered the commands without a launch context. This second registration adds it,
    // and passes the folder gate inside state instead of the fixture's own.
    register_launcher_commands(m_dispatcher, m_settings, m_folders, state.folder_gate, &context);

    ASSERT_TRUE(call("download_gta_sa"));
    // The stack ships a placeholder-sized library; a launch must leave a genuine one in place.
    fs::remove(game_dir() / "samp.dll");
    // The spaces around the name are deliberate: the registry entry checked below keeps them,
    // while the name in the watched game has lost them.
    const auto launched = call("launch_samp", {{"playerName", " Ali_Baba "}});
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(*launched, "SLV Launcher Starting.");

    EXPECT_TRUE(samp_dll_ready(game_dir() / "samp.dll"));
    const auto writes = wine.registry_writes();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "[reg][import]"), 1);
    EXPECT_NE(std::find(writes.begin(), writes.end(), "\"PlayerName\"=\" Ali_Baba \""), writes.end());
    const auto client = wine.client_record();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->size(), 4U);
    EXPECT_EQ((*client)[1], (game_dir() / "samp.exe").string());
    // Only the host is compared, as the port differs from run to run.
    EXPECT_TRUE((*client)[2].starts_with("127.0.0.1:")) << (*client)[2];
    EXPECT_EQ((*client)[3], m_settings.client_argument);
    ASSERT_EQ(watched.size(), 1U);
    EXPECT_EQ(watched[0].ucp, "Ali_Baba");

}

} // namespace
} // namespace slv::test
