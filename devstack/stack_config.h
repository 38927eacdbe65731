// What one run of the local development stack needs to know: where it keeps its state, which
// ports it listens on and the deployment values it checks requests against. Built from the
// deployment file (deploy/devstack.json by default) and the command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace slv::devstack {

namespace fs = std::filesystem;

inline constexpr std::string_view loopback_address = "127.0.0.1";
inline constexpr std::uint16_t default_query_port = 47777;
inline constexpr std::string_view default_refused_name = "Banned_Player";

struct StackConfig {
    fs::path state_dir;
    fs::path node_modules_dir;
    fs::path deployment_file;

    // 0 asks the system for a free port (tests use that).
    std::uint16_t update_port = 0;
    std::uint16_t service_port = 0;
    std::uint16_t discord_port = 0;
    std::uint16_t query_port = default_query_port;

    std::string register_path;    // for example /api/launcher/register
    std::string discord_api_path; // for example /api/v10
    std::string launcher_key;
    std::string bot_token;
    std::string channel_id;

    std::uint16_t players = 12;
    std::uint16_t slots = 100;

    // A slow network on demand, to try what the launcher does in the middle of its work
    // (closing, a second PLAY): the package and the launcher's files come at this many KiB a
    // second (0: at full speed),
    // and the game server's address file is answered after this many seconds.
    std::uint16_t package_rate_kib = 0;
    std::uint16_t address_delay_seconds = 0;
    std::vector<std::string> refused_names;

    // publish: the launcher the releases name from now on (none when no version is given).
    std::string launcher_version;
    std::string lowest_launcher_version;
    fs::path launcher_windows;
    fs::path launcher_debian;
};

enum class StackCommand { serve, prepare, publish, help };

struct CommandLine {
    StackCommand command = StackCommand::serve;
    StackConfig config;
};

// Where the stack keeps its state and finds the page's fonts when no option says otherwise;
// fixed at build time (the build folder's devstack-state, the source tree's node_modules).
struct StackDefaults {
    fs::path state_dir;
    fs::path node_modules_dir;
    fs::path deployment_file;
};

// Reads the deployment file for the ports, paths, key, token and channel, then applies the
// options. The failure text says what was wrong, for the terminal.
[[nodiscard]] Result<CommandLine> parse_command_line(const std::vector<std::string>& args,
                                                     const StackDefaults& defaults);

// Fills the deployment-derived fields of `config` from the JSON text of a deployment file.
[[nodiscard]] Result<void> apply_deployment(StackConfig& config, std::string_view deployment_json);

[[nodiscard]] std::string usage_text();

} // namespace slv::devstack
