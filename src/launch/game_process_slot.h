// The child process of the SA-MP client the launcher started last. Created empty at start and
// handed to the launch command, which fills it. Shared between the window thread and the
// command workers; `mutex` guards `child_pid`.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace slv {

struct GameProcessSlot {
    std::mutex mutex;
    std::optional<long long> child_pid;
};

using SharedGameProcessSlot = std::shared_ptr<GameProcessSlot>;

} // namespace slv
