// The child process of the SA-MP client the launcher started last. Created empty at start and
// filled by each successful launch; nothing waits on the child or reads it (the game is found and
// ended by its process name). Any thread; `mutex` guards `child` and is held only for the swap.
#pragma once

#include <mutex>
#include <optional>

#include "platform/child_process.h"

namespace slv {

struct GameProcessSlot {
    std::mutex mutex;
    std::optional<platform::ChildProcess> child;
};

// Puts `child` in the slot; an earlier child's handle is released, its process left running.
void store_game_process(GameProcessSlot& slot, platform::ChildProcess child);

} // namespace slv
