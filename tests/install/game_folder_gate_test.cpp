#include "install/game_folder_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace slv {
namespace {

TEST(GameFolderGate, RoundsAreSkippedAndSecondInstallsRefusedWhileAnInstallHoldsTheFolder)
{
    GameFolderGate gate;
    {
        const auto install = gate.begin_install();
        ASSERT_TRUE(install);
        EXPECT_FALSE(gate.begin_install());
        EXPECT_FALSE(gate.begin_round());
    }
    // Once the install has ended, rounds run again, and several at once.
    const auto first = gate.begin_round();
    const auto second = gate.begin_round();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

// An install begins only after every round already under way has ended.
TEST(GameFolderGate, AnInstallWaitsForTheRoundsUnderWay)
{
    GameFolderGate gate;
    std::atomic<bool> round_ended{false};
    std::atomic<bool> saw_round_ended{false};
    std::thread installer;
    {
        const auto round = gate.begin_round();
        ASSERT_TRUE(round);
        installer = std::thread([&] {
            const auto install = gate.begin_install();
            saw_round_ended = install.has_value() && round_ended.load();
        });
        round_ended = true;
    }
    installer.join();
    EXPECT_TRUE(saw_round_ended);
}

} // namespace
} // namespace slv
