// The launch sequence's cases that read the same on every system. The Linux and Windows tests
// derive their fixtures from this one and supply what differs: the servers standing in for the
// update server and the launcher service, and how the client stand-in shows that it started.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch/launch_sequence.h"
#include "storage/launcher_folders.h"
#include "tests/launch/launch_fixture.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv::test {

class LaunchSequenceCases : public ::testing::Test {
protected:
    Result<std::string> press_play(const std::string& name) { return launch_samp(m_context, name, m_sink); }

    // The launcher service refuses every registration from now on with refusal_message().
    virtual void refuse_registrations() = 0;
    [[nodiscard]] virtual std::string refusal_message() const = 0;
    // The update server answers for samp.dll with `status` and `body`.
    virtual void serve_library(int status, const std::string& body) = 0;
    // Whether the launch started the client, wrote the client's settings, or sent a registration
    // for `name`.
    [[nodiscard]] virtual bool client_started() = 0;
    [[nodiscard]] virtual bool client_settings_written() = 0;
    [[nodiscard]] virtual bool registration_sent(const std::string& name) = 0;

    void refusals_come_in_step_order();
    void overlapping_presses_are_told_apart_by_the_cooldown();
    void a_game_already_running_is_refused_whatever_the_case_of_its_name();
    void client_library_failures_keep_or_gain_the_prefix();

    TempFolder m_dir;
    LauncherFolders m_folders{m_dir / "launcher", m_dir / "app-data", m_dir / "tmp"};
    DeploymentSettings m_settings;
    LaunchState m_state;
    ModLoaderSizeCache m_modloader{[] { return Result<std::uint64_t>(0); }};
    ManualClock m_clock;
    std::vector<RecordedAlert> m_alerts;
    std::vector<LaunchedGame> m_watched;
    RecordingSink m_sink;
    LaunchContext m_context{m_settings, m_folders, m_state, m_modloader, m_clock,
        [this](std::string_view ucp, std::string_view hwid, std::string_view reason) {
            m_alerts.push_back({std::string(ucp), std::string(hwid), std::string(reason)});
        },
        own_children_snapshot,
        [this](const LaunchContext&, const LaunchedGame& game) { m_watched.push_back(game); }};
};

} // namespace slv::test
