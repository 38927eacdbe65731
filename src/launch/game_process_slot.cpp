#include "launch/game_process_slot.h"

#include <utility>

namespace slv {

void store_game_process(GameProcessSlot& slot, platform::ChildProcess child)
{
    std::optional<platform::ChildProcess> previous;
    {
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.child, std::move(child));
    }
    // The earlier handle is closed here, outside the lock.
}

} // namespace slv
