// Running a command-line tool to its end and keeping what it printed: the maintainers' tool drives
// Debian's own tools (apt-ftparchive, gpg) this way. Linux only, as slv-admin is.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace slv::platform {

struct ToolRun {
    int exit_status = 0; // 128 + signal when a signal ended it
    std::string output; // standard output, as bytes
    std::string errors; // standard error
};

struct ToolOptions {
    std::optional<std::filesystem::path> working_dir;
    std::chrono::milliseconds limit = std::chrono::minutes(10);
};

// Runs argv[0] (looked up in PATH when it holds no slash) with exactly these arguments, never
// through a shell, with standard input on the null device and the environment inherited. Fails
// with the system's text when the tool cannot start, or when it has not ended within the limit
// (it is then killed).
[[nodiscard]] Result<ToolRun> run_tool(const std::vector<std::string>& argv, const ToolOptions& options = {});

} // namespace slv::platform
