#include "guard/game_running_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using namespace std::chrono_literals;
using test::DummyProcess;
using test::TempFolder;

constexpr auto monitor_wait_limit = 10s;

// Keeps every event the monitor sends; the monitor thread writes, the test thread reads.
class RecordingSink : public EventSink {
public:
    explicit RecordingSink(bool fail_each_emit = false)
        : m_fail(fail_each_emit)
    {
    }

    void emit(std::string_view event, const Json& payload) override
    {
        {
            std::lock_guard lock(m_mutex);
            EXPECT_EQ(event, gta_running_event);
            m_states.push_back(payload.get<bool>());
        }
        m_changed.notify_all();
        if (m_fail) {
            throw std::runtime_error("window is gone");
        }
    }

    // Waits until `count` events have arrived (or the limit passes) and returns all of them.
    std::vector<bool> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, monitor_wait_limit, [&] { return m_states.size() >= count; });
        return m_states;
    }

    std::vector<bool> states()
    {
        std::lock_guard lock(m_mutex);
        return m_states;
    }

private:
    bool m_fail;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<bool> m_states;
};

// This test's own children as the monitor's process list, with a count of the passes so a
// test can act between two of them, and a gate that holds a pass before it looks. The monitor
// thread takes snapshots; the test thread waits, holds and releases.
class CountedSnapshots {
public:
    ProcessSnapshot operator()()
    {
        {
            std::unique_lock lock(m_mutex);
            m_waiting = m_holding;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_holding; });
            m_waiting = false;
        }
        auto snapshot = test::own_children_snapshot();
        {
            std::lock_guard lock(m_mutex);
            ++m_passes;
        }
        m_changed.notify_all();
        return snapshot;
    }

    // Waits for `more` passes after the current one; returns false when they did not come.
    bool wait_passes(int more)
    {
        std::unique_lock lock(m_mutex);
        const int target = m_passes + more;
        return m_changed.wait_for(lock, monitor_wait_limit, [&] { return m_passes >= target; });
    }

    // Stops the next pass before it looks at the processes; returns once it waits there, so
    // whatever the test does until release() happens between two passes.
    bool hold_next_pass()
    {
        std::unique_lock lock(m_mutex);
        m_holding = true;
        return m_changed.wait_for(lock, monitor_wait_limit, [&] { return m_waiting; });
    }

    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_holding = false;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_passes = 0;
    bool m_holding = false;
    bool m_waiting = false;
};

// Runs the monitor on its own thread over this test's children; stops and joins it when the
// object goes away.
class Monitor {
public:
    Monitor(EventSink& sink, std::chrono::milliseconds interval)
        : m_thread([this, &sink, interval](const std::stop_token& stop) {
            game_running_monitor(sink, stop, interval, [this] { return m_snapshots(); });
        })
    {
    }
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    // A held pass must go on, or the monitor thread could never be joined.
    ~Monitor() { m_snapshots.release(); }

    bool wait_passes(int more) { return m_snapshots.wait_passes(more); }
    bool hold_next_pass() { return m_snapshots.hold_next_pass(); }
    void release() { m_snapshots.release(); }

private:
    CountedSnapshots m_snapshots;
    std::jthread m_thread;
};

TEST(GameRunningMonitor, FirstPassRunsAtOnce)
{
    TempFolder dir;
    DummyProcess game(dir.path(), "gta_sa.exe");
    RecordingSink sink;
    // With an hour between passes, only the first pass can have seen the game.
    Monitor monitor(sink, 1h);
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
}

TEST(GameRunningMonitor, ReportsStartAndEndOnceEach)
{
    TempFolder dir;
    RecordingSink sink;
    Monitor monitor(sink, 20ms);
    DummyProcess other_client(dir.path(), "sampx.exe");
    ASSERT_TRUE(monitor.wait_passes(5));
    EXPECT_EQ(sink.states(), std::vector<bool>{});

    std::optional<DummyProcess> game(std::in_place, dir.path(), "GTA_SA_Ünïcode.EXE");
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
    ASSERT_TRUE(monitor.wait_passes(5));
    EXPECT_EQ(sink.states(), std::vector<bool>{true});

    game.reset();
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    ASSERT_TRUE(monitor.wait_passes(5));
    EXPECT_EQ(sink.states(), (std::vector<bool>{true, false}));
}

TEST(GameRunningMonitor, StaysRunningUntilTheLastGameProcessEnds)
{
    TempFolder dir;
    std::optional<DummyProcess> game(std::in_place, dir.path(), "gta_sa.exe");
    std::optional<DummyProcess> copy(std::in_place, dir.path(), "Copy of GTA_SA.exe");
    RecordingSink sink;
    Monitor monitor(sink, 20ms);
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});

    game.reset();
    ASSERT_TRUE(monitor.wait_passes(5));
    EXPECT_EQ(sink.states(), std::vector<bool>{true});

    copy.reset();
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
}

TEST(GameRunningMonitor, TheClientAloneIsNotTheGame)
{
    TempFolder dir;
    DummyProcess client(dir.path(), "samp.exe");
    DummyProcess other_client(dir.path(), "sampx.exe");
    RecordingSink sink;
    Monitor monitor(sink, 20ms);
    ASSERT_TRUE(monitor.wait_passes(5));
    EXPECT_EQ(sink.states(), std::vector<bool>{});
}

// Between two passes the game comes and goes (or goes and comes back): the monitor only ever
// sees the state at its passes, so nothing is sent.
TEST(GameRunningMonitor, ChangesBetweenTwoPassesGoUnnoticed)
{
    TempFolder dir;
    RecordingSink sink;
    Monitor monitor(sink, 20ms);
    ASSERT_TRUE(monitor.hold_next_pass());
    {
        DummyProcess brief_game(dir.path(), "gta_sa.exe");
    }
    monitor.release();
    ASSERT_TRUE(monitor.wait_passes(2));
    EXPECT_EQ(sink.states(), std::vector<bool>{});

    std::optional<DummyProcess> game(std::in_place, dir.path(), "gta_sa.exe");
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
    ASSERT_TRUE(monitor.hold_next_pass());
    game.emplace(dir.path(), "gta_sa.exe"); // the old one ends, a new one starts
    monitor.release();
    ASSERT_TRUE(monitor.wait_passes(2));
    EXPECT_EQ(sink.states(), std::vector<bool>{true});
}

TEST(GameRunningMonitor, CarriesOnWhenAnEventCannotBeDelivered)
{
    TempFolder dir;
    RecordingSink sink(/*fail_each_emit=*/true);
    Monitor monitor(sink, 20ms);
    std::optional<DummyProcess> game(std::in_place, dir.path(), "gta_sa.exe");
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
    ASSERT_TRUE(monitor.wait_passes(3));
    EXPECT_EQ(sink.states(), std::vector<bool>{true});
    game.reset();
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
}

// The overload the launcher uses reads the whole process list. While a game process of ours
// runs, the answer is "running" whatever else the machine runs, so exactly one event comes.
TEST(GameRunningMonitor, WatchesTheSystemsProcessListAndStopsOnRequest)
{
    TempFolder dir;
    DummyProcess game(dir.path(), "gta_sa.exe");
    RecordingSink sink;
    {
        std::jthread monitor(
            [&sink](const std::stop_token& stop) { game_running_monitor(sink, stop, 20ms); });
        EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(sink.states(), std::vector<bool>{true});
}

} // namespace
} // namespace slv
