// Process creation shared by the posix platform files: one spawn with the standard streams on
// /dev/null, a working folder and the inherited environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/result.h"

namespace slv::platform::posix {

// Starts argv[0] (looked up in PATH when it holds no slash). Fails with the system's text.
[[nodiscard]] Result<pid_t> spawn_program(const std::vector<std::string>& argv,
                                          const std::optional<std::filesystem::path>& working_dir);

// How much of the processor a child may take from the launcher's window when both want it.
enum class SpawnPriority {
    normal, // as the launcher: the player is waiting for it
    background, // work done ahead of time, which must not slow the page while the player uses it
};

// What a helper program needs beyond that: standard streams of its own, an environment that
// differs from the launcher's in a few variables, and a priority.
struct SpawnOptions {
    std::optional<std::filesystem::path> working_dir;
    int input_fd = -1; // becomes the child's standard input; /dev/null when -1
    int output_fd = -1; // becomes the child's standard output; /dev/null when -1
    int error_fd = -1; // becomes the child's standard error; /dev/null when -1
    std::vector<std::string> unset; // variable names removed from the inherited environment
    std::vector<std::string> set; // "NAME=VALUE", replacing an inherited value of that name
    SpawnPriority priority = SpawnPriority::normal; // inherited by the child's own children
};

[[nodiscard]] Result<pid_t> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options);

// Waits for `pid` to end, at most `limit`; its exit status (128 + signal when a signal ended it),
// or std::nullopt when the limit passed (the process is then killed and reaped).
[[nodiscard]] std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

} // namespace slv::platform::posix
