/*
 * Presses Play under prepared conditions and compares the exact text that comes back, then checks
 * how far the launch got: registration sent, settings written or client started. Time moves only
 * through `m_clock`, so the cooldown is tested without waiting.
 */
#include "tests/launch/launch_sequence_cases.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/files.h"
#include "tests/support/dummy_process.h"

namespace slv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void LaunchSequenceCases::refusals_come_in_step_order()
{
    // The installation test comes before the name test, for either program missing.
    constexpr const char* not_installed = "GTA SA and SAMP must be inside the launcher Game Files folder.";
    // The name is empty too, so getting the installation text proves which test runs first. Each
    // program is put back before the next is removed, so only one is missing at a time.
    for (const char* program : {"gta_sa.exe", "samp.exe"}) {
        const fs::path file = m_folders.game_dir() / program;
        const auto content = platform::read_file(file);
        ASSERT_TRUE(content) << program;
        fs::remove(file);
        EXPECT_EQ(press_play(""), Result<std::string>(fail(not_installed))) << program;
        write_file(file, *content);
    }

    // A name of white space only is refused and does not start the cooldown.
    EXPECT_EQ(press_play(" \t\u3000 "), Result<std::string>(fail("Please enter your UCP name.")));

    // A registration refusal ends the launch before the client's settings, yet the cooldown has
    // started.
    refuse_registrations();
    // This press starts the cooldown, and the times below count from it. It also shows that the
    // refusals above did not start one, or it would be told to wait.
    EXPECT_EQ(press_play("Ali"), Result<std::string>(fail(refusal_message())));
    EXPECT_FALSE(client_settings_written());

    struct Press {
        std::chrono::milliseconds after_first;
        const char* expected;
    };
    // The seconds left are rounded down but never below 1: after 300 ms, 9.7 s reads as 9, and
    // after 9990 ms, 0.01 s reads as 1.
    const Press presses[] = {
        {0ms, "Tunggu 10 saat sebelum tekan Play lagi."},
        {300ms, "Tunggu 9 saat sebelum tekan Play lagi."},
        {3200ms, "Tunggu 6 saat sebelum tekan Play lagi."},
        {9990ms, "Tunggu 1 saat sebelum tekan Play lagi."},
    };
    auto elapsed = 0ms;
    for (const auto& press : presses) {
        // Offsets count from the first press while the clock moves by steps, so going from 300 ms
        // to 3200 ms advances it by 2900 ms.
        m_clock.advance(press.after_first - elapsed);
        elapsed = press.after_first;
        EXPECT_EQ(press_play("Ali"), Result<std::string>(fail(press.expected))) << press.after_first.count();
    }
    // At exactly ten seconds the press passes the cooldown and reaches registration again.
    m_clock.advance(10s - elapsed);
    // Passing here also shows that the refused presses did not restart the cooldown; the last one
    // was only 10 ms ago.
    EXPECT_EQ(press_play("Ali"), Result<std::string>(fail(refusal_message())));
    EXPECT_FALSE(client_started());
}

void LaunchSequenceCases::overlapping_presses_are_told_apart_by_the_cooldown()
{
    refuse_registrations();
    Result<std::string> first;
    Result<std::string> second;
    std::thread a([&] { first = press_play("Ali"); });
    std::thread b([&] { second = press_play("Abu"); });
    a.join();
    b.join();
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    std::vector<std::string> outcomes{first.error(), second.error()};
    // Either thread may get in first, so both lists are sorted. The clock stands still, which is
    // why the loser is always told the full 10 seconds.
    std::sort(outcomes.begin(), outcomes.end());
    std::vector<std::string> expected{refusal_message(), "Tunggu 10 saat sebelum tekan Play lagi."};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(outcomes, expected);
}

void LaunchSequenceCases::a_game_already_running_is_refused_whatever_the_case_of_its_name()
{
    DummyProcess game(m_dir.path(), "GTA_SA.EXE");
    EXPECT_EQ(press_play("Ali_Already_Running"),
        Result<std::string>(fail("Close GTA SA before launching through the launcher.")));
    // No other case here uses this name, so a registration under it could only come from this
    // press.
    EXPECT_FALSE(registration_sent("Ali_Already_Running"));
}

void LaunchSequenceCases::client_library_failures_keep_or_gain_the_prefix()
{
    struct Case {
        int status;
        std::string body;
        const char* expected;
    };
    // The 404 text gains "Failed to start: " in front, while the text for an invalid download
    // comes back unchanged.
    const Case cases[] = {
        {404, "not here", "Failed to start: Failed to Start."},
        {200, "<html>maintenance</html>", "samp.dll download incomplete or invalid."},
    };
    for (const auto& c : cases) {
        serve_library(c.status, c.body);
        // Takes the second press past the cooldown begun by the first; otherwise it would be told
        // to wait and never reach the library.
        m_clock.advance(10s);
        EXPECT_EQ(press_play("Ali"), Result<std::string>(fail(c.expected))) << c.status;
        EXPECT_FALSE(client_started()) << c.status;
    }
}

} // namespace slv::test
