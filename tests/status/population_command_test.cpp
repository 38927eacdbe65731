#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/launcher_commands.h"
#include "shell/command_dispatcher.h"
#include "status/server_address.h"
#include "tests/support/https_test_server.h"
#include "tests/support/raw_tls_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"
#include "tests/support/udp_responder.h"

namespace slv {
namespace {

class NoWindow : public EventSink {
public:
    void emit(std::string_view, const Json&) override {}
};

struct Answer {
    Result<Json> result;
    std::thread::id thread;
};

// The player count as the page asks for it: through the dispatcher, with the launcher's own
// command bodies, against a local update server and game server.
class PopulationCommand : public ::testing::Test {
protected:
    Answer call(const DeploymentSettings& settings)
    {
        WorkerPool pool(2);
        CommandDispatcher dispatcher(pool);
        LauncherFolders folders(temp.path() / "launcher", temp.path() / "appdata", temp.path() / "tmp");
        GameFolderGate folder_gate;
        register_launcher_commands(dispatcher, settings, folders, folder_gate);

        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dispatcher.dispatch_command("get_samp_server_population", Json::object(), std::make_shared<NoWindow>(),
                                    [promise](Result<Json> result) {
                                        promise->set_value({std::move(result), std::this_thread::get_id()});
                                    });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return {fail("no reply"), {}};
        }
        return future.get();
    }

    test::TempFolder temp;
    test::HttpsTestServer server;
};

TEST_F(PopulationCommand, AnswersPlayersThenMaxPlayers)
{
    test::UdpResponder responder(test::samp_server(12, 500));
    server.serve("/PC-Update1.5/ipdanport.txt", "127.0.0.1:" + std::to_string(responder.port()) + "\n");
    server.start();

    const auto answer = call(test::test_deployment(server.host()));
    ASSERT_TRUE(answer.result.has_value()) << answer.result.error();
    EXPECT_EQ(answer.result->dump(), R"({"players":12,"maxPlayers":500})");
    EXPECT_NE(answer.thread, std::this_thread::get_id());
}

TEST_F(PopulationCommand, AFailureIsTheCommandsErrorText)
{
    server.serve("/PC-Update1.5/ipdanport.txt", "Not Found", "text/plain", 404);
    server.start();

    const auto answer = call(test::test_deployment(server.host()));
    EXPECT_EQ(answer.result, fail(std::string(missing_colon_message)));
}

// The page polls the player count on a timer. With an update server that takes the connection
// and never answers, every poll would hold a worker until the fetch's limit; PLAY's download
// must still start at once, on the pool the polls share.
TEST(PopulationPolls, AStallingServerDoesNotHoldBackTheDownload)
{
    test::RawTlsServer stalling(test::never_answer());
    const DeploymentSettings settings = test::test_deployment(stalling.host());
    test::TempFolder temp;
    LauncherFolders folders(temp.path() / "launcher", temp.path() / "appdata", temp.path() / "tmp");
    GameFolderGate folder_gate;
    WorkerPool pool(2);
    CommandDispatcher dispatcher(pool);
    register_launcher_commands(dispatcher, settings, folders, folder_gate);

    std::mutex mutex;
    std::condition_variable changed;
    int answered = 0;
    std::optional<int> answered_when_download_started;
    dispatcher.register_download_gta_sa([&](EventSink&) -> Result<std::string> {
        const std::lock_guard lock(mutex);
        answered_when_download_started = answered;
        changed.notify_all();
        return std::string("started");
    });

    constexpr int polls = 6;
    for (int i = 0; i < polls; ++i) {
        dispatcher.dispatch_command("get_samp_server_population", Json::object(), std::make_shared<NoWindow>(),
                                    [&](Result<Json> result) {
                                        EXPECT_FALSE(result.has_value());
                                        const std::lock_guard lock(mutex);
                                        ++answered;
                                        changed.notify_all();
                                    });
    }
    dispatcher.dispatch_command("download_gta_sa", Json::object(), std::make_shared<NoWindow>(), [](Result<Json>) {});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120),
                                     [&] { return answered_when_download_started.has_value(); }));
        // Had the polls filled the pool, the download would only have started once one of them
        // had given up and answered.
        EXPECT_EQ(*answered_when_download_started, 0);
    }
    // Stopping the server ends the stalled fetch; every poll then has its one answer.
    stalling.stop();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return answered == polls; }));
}

} // namespace
} // namespace slv
