/*
 * Checks how named commands from the page are looked up, decoded, run and answered. Each test
 * registers the bodies it needs, sends a command through a helper that waits for the reply, and
 * compares both the result and the thread it arrived on. Saved-name requests are answered on the
 * calling thread, while the population and download commands answer from a worker. Events go to a
 * recording sink, so a test can see what was sent before the reply.
 */
#include "shell/command_dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace slv {
namespace {

// Records events sent to "the window".
class RecordingWindow : public EventSink {
public:
    // Bodies can run on worker threads while the test reads, so both sides take the lock.
    void emit(std::string_view event, const Json& payload) override
    {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(event), payload);
    }
    // Returns a copy made under the lock, so the caller can go through it while more events
    // arrive.
    std::vector<std::pair<std::string, Json>> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Json>> m_events;
};

// The reply together with the thread on which the callback ran, which tells a direct answer from
// one given by a worker.
struct Answer {
    Result<Json> result;
    std::thread::id thread;
};

class DispatcherTest : public ::testing::Test {
protected:
    // The dispatcher is built on the pool, so the pool must be declared first: it is then
    // constructed before the dispatcher and destroyed after it.
    WorkerPool pool{2};
    CommandDispatcher dispatcher{pool};
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();

    // Turns the callback into a plain return value by waiting on a future. The promise is shared
    // with the callback, so a reply that comes after the wait has been given up still finds it
    // alive. A second reply to the same call would make set_value() throw.
    Answer call(std::string_view name, const Json& args = Json::object())
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dispatcher.dispatch_command(name, args, window, [promise](Result<Json> result) {
            promise->set_value({std::move(result), std::this_thread::get_id()});
        });
        // Without a limit, a lost reply would hang the whole test run; after 10 seconds it becomes
        // a failure with an ordinary error result.
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply to " << name;
            return {fail("no reply"), {}};
        }
        return future.get();
    }
};

TEST_F(DispatcherTest, UnknownOrMiscasedNamesAreNotFound)
{
    dispatcher.register_get_saved_ucp([] { return std::optional<std::string>("Ali"); });
    // Names must match exactly, so other letter case or a trailing space is enough to miss.
    // "download_gta_sa" is spelled correctly but has no body registered in this test, and gets the
    // same answer as an invented name.
    for (const char* name : {"play", "GET_SAVED_UCP", "get_saved_ucp ", "", "download_gta_sa"}) {
        const Answer answer = call(name);
        ASSERT_FALSE(answer.result);
        EXPECT_EQ(answer.result.error(), "command " + std::string(name) + " not found");
    }
}

TEST_F(DispatcherTest, SavedUcpIsAnsweredOnTheCallingThreadAsStringOrNull)
{
    std::optional<std::string> saved;
    // Captures `saved` by reference, so the change made further down shows that each call asks the
    // body again.
    dispatcher.register_get_saved_ucp([&] { return saved; });
    Answer answer = call("get_saved_ucp");
    ASSERT_TRUE(answer.result);
    EXPECT_TRUE(answer.result->is_null());
    EXPECT_EQ(answer.thread, std::this_thread::get_id());

    saved = "Ali";
    answer = call("get_saved_ucp");
    EXPECT_EQ(*answer.result, Json("Ali"));
}

TEST_F(DispatcherTest, PopulationRunsOnTheWorkerPoolAndKeepsKeyOrder)
{
    dispatcher.register_get_samp_server_population([]() -> Result<Json> {
        return Json{{"players", 12}, {"maxPlayers", 500}};
    });
    const Answer answer = call("get_samp_server_population");
    ASSERT_TRUE(answer.result);
    // Compares the text because key order matters here: sorted keys would put "maxPlayers" before
    // "players".
    EXPECT_EQ(answer.result->dump(), R"({"players":12,"maxPlayers":500})");
    EXPECT_NE(answer.thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, DownloadRepliesFromAWorkerAfterItsEvents)
{
    dispatcher.register_download_gta_sa([](EventSink& w) -> Result<std::string> {
        emit_gta_progress(w, 41);
        emit_gta_progress(w, 100);
        return "Solvane Roleplay downloaded/updated successfully.";
    });
    const Answer answer = call("download_gta_sa");
    ASSERT_TRUE(answer.result);
    EXPECT_EQ(*answer.result, Json("Solvane Roleplay downloaded/updated successfully."));
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    // Read straight after the reply with no further wait, so both events must have been recorded
    // by then.
    const auto events = window->events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1], (std::pair<std::string, Json>{"gta_progress", 100}));
}

TEST_F(DispatcherTest, BodiesThatAbortAnswerTheFixedTextAndTheDispatcherGoesOn)
{
    // One body throws a standard exception and the other a plain int, so catching std::exception
    // alone would not be enough. Neither thrown value may reach the reply.
    dispatcher.register_download_gta_sa([](EventSink&) -> Result<std::string> {
        throw std::runtime_error("internal");
    });
    dispatcher.register_launch_samp([](const std::string&, EventSink&)
                                        -> Result<std::string> { throw 42; });
    EXPECT_EQ(call("download_gta_sa").result, Result<Json>(fail("Download failed.")));
    EXPECT_EQ(call("launch_samp", {{"playerName", "Ali"}}).result, Result<Json>(fail("Launch failed.")));
    // Still answering afterwards.
    EXPECT_EQ(call("download_gta_sa").result, Result<Json>(fail("Download failed.")));
}

TEST_F(DispatcherTest, LaunchDecodesPlayerNameBeforeTheBodyStarts)
{
    // Filled by the body, possibly on a worker, hence the mutex. It shows whether the body was
    // entered at all.
    std::vector<std::string> started;
    std::mutex started_mutex;
    dispatcher.register_launch_samp([&](const std::string& name, EventSink& w) -> Result<std::string> {
        std::lock_guard lock(started_mutex);
        started.push_back(name);
        emit_play_status(w, "Checking files game...");
        return fail("Invalid UCP name.");
    });

    struct Case {
        Json args;
        const char* ends_with;
    };
    // A missing key, a number, a null and a key in the wrong letter case. The last one counts as
    // missing, since keys are compared exactly.
    const Case bad[] = {
        {Json::object(), "missing required key playerName"},
        {{{"playerName", 7}}, "invalid type: number, expected a string"},
        {{{"playerName", nullptr}}, "invalid type: null, expected a string"},
        {{{"PlayerName", "Ali"}}, "missing required key playerName"},
    };
    for (const auto& c : bad) {
        const Answer answer = call("launch_samp", c.args);
        ASSERT_FALSE(answer.result);
        const std::string& text = answer.result.error();
        // rfind() with position 0 can only match at the very start, so this is a prefix check.
        EXPECT_EQ(text.rfind("invalid args ", 0), 0U) << text;
        EXPECT_NE(text.find("playerName"), std::string::npos);
        EXPECT_NE(text.find("launch_samp"), std::string::npos);
        EXPECT_TRUE(text.ends_with(c.ends_with)) << text;
    }
    // None of the four bad calls got as far as the body.
    EXPECT_TRUE(started.empty());

    // Surrounding spaces pass unchanged and extra keys are ignored.
    const Answer answer = call("launch_samp", {{"playerName", "  Ali "}, {"extra", true}});
    EXPECT_EQ(answer.result, Result<Json>(fail("Invalid UCP name.")));
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0], "  Ali ");
    EXPECT_EQ(window->events().at(0).second, Json("Checking files game..."));
}

} // namespace
} // namespace slv
