#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/launcher_commands.h"
#include "shell/command_dispatcher.h"
#include "status/server_address.h"
#include "tests/support/https_test_server.h"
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
        register_launcher_commands(dispatcher, settings, folders);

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

} // namespace
} // namespace slv
