// Real child processes for the stack's and the maintainers' tool's tests: run a program to its
// end and collect its output, or keep the stack running in the background for a test and stop
// it (SIGTERM, then a wait) when the test ends. A child also gets SIGTERM if the test program
// dies, so no stack outlives its test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/deployment_settings.h"
#include "tests/support/temp_folder.h"

namespace slv::test {

struct ProgramRun {
    int exit_code = -1; // -1 when the program did not end in time (it is then killed)
    std::string out;
    std::string err;
};

// Runs `program` with `args`, standard input from /dev/null, and waits up to `limit`.
[[nodiscard]] ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     std::chrono::seconds limit = std::chrono::seconds(120));

// The stack program and the maintainers' tool of this build.
[[nodiscard]] std::filesystem::path devstack_program();
[[nodiscard]] std::filesystem::path admin_program();
// The source tree's node_modules, which holds the font packages the stack serves.
[[nodiscard]] std::filesystem::path node_modules_dir();

// Copies the state folder that the suite's set-up step prepared (certificates, media, demo
// package) into `to`, so a test's stack starts in a second rather than drawing and zipping
// everything again. Without a prepared folder (the test program run by hand) nothing is copied
// and the stack makes its state itself.
void copy_prepared_state(const std::filesystem::path& to);

struct StackPorts {
    std::uint16_t update = 0;
    std::uint16_t service = 0;
    std::uint16_t discord = 0;
    std::uint16_t query = 0;
};

// A running devstack on ports the system picks, with its state in `state_dir`. The constructor
// waits until the stack has written its endpoints file and throws std::runtime_error (with the
// stack's output) if it does not get there.
class StackProcess {
public:
    explicit StackProcess(std::filesystem::path state_dir, const std::vector<std::string>& extra_args = {});
    StackProcess(const StackProcess&) = delete;
    StackProcess& operator=(const StackProcess&) = delete;
    ~StackProcess();

    // SIGTERM and wait; returns the exit status (-1 if it had to be killed).
    int stop();

    [[nodiscard]] const StackPorts& ports() const { return m_ports; }
    [[nodiscard]] const std::filesystem::path& state_dir() const { return m_state_dir; }
    [[nodiscard]] std::filesystem::path ca_file() const { return m_state_dir / "ca.pem"; }
    // The stack's standard output so far.
    [[nodiscard]] std::string log() const;
    // Settings for the launcher's own code: the stack as update server and launcher service, and
    // its CA as the extra trusted one; the key, token and channel of deploy/devstack.json.
    [[nodiscard]] DeploymentSettings settings() const;
    [[nodiscard]] std::string update_url(std::string_view path) const;

private:
    std::filesystem::path m_state_dir;
    TempFolder m_output;
    int m_pid = -1;
    StackPorts m_ports;
};

// The values the stack checks requests against (from deploy/devstack.json).
inline constexpr std::string_view stack_launcher_key = "devstack-launcher-key";
inline constexpr std::string_view stack_bot_token = "devstack-bot-token";
inline constexpr std::string_view stack_channel_id = "100000000000000001";

} // namespace slv::test
