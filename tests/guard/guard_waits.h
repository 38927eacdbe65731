// What the guard's tests share: how long they wait for a watch to act, and the stand-in for the
// launcher's executable that the folder watch deletes.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_folder.h"

namespace slv::test {

inline constexpr auto guard_wait_limit = std::chrono::seconds(10);

// Polls `condition` until it holds (true) or the wait limit passes (false).
template <class Condition> bool wait_until(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + guard_wait_limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A file standing in for the launcher's executable; the watch only ever deletes it.
inline std::filesystem::path launcher_copy(const TempFolder& dir)
{
    const std::filesystem::path copy = dir / "SolvaneLauncher";
    write_file(copy, "launcher");
    return copy;
}

} // namespace slv::test
