// Starting outside programs: the SA-MP client, and short helper programs whose exit status is
// all that matters. The client is a Windows program; on Linux it runs through Wine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace slv::platform {

// An owned handle of a started child (a process handle on Windows, a pidfd on Linux). Nothing
// waits on the child or reads from it; releasing the handle leaves the process running. On Linux
// a child that ends is reaped in the background so that it does not stay behind as a zombie.
// Move-only; one owner at a time.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(std::uint32_t pid, std::intptr_t handle);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    [[nodiscard]] std::uint32_t pid() const { return m_pid; }

private:
    void release();

    std::uint32_t m_pid = 0;
    std::intptr_t m_handle = -1;
};

// Starts a Windows program with the given arguments (joined by the platform's quoting rules), in
// `working_dir`, with the standard streams on the null device and the environment inherited. On
// Linux the program runs as `wine PROGRAM ARGS...`. Fails with the system's text.
[[nodiscard]] Result<ChildProcess> start_windows_program(const std::filesystem::path& program,
    const std::vector<std::string>& args, const std::filesystem::path& working_dir);

} // namespace slv::platform
