// One launcher per player. Two launchers would install into the same game folder at once and
// each delete the other's half-built files, so the first one holds a lock for its whole life and
// a second start hands over to it. The system drops the lock when the process ends, however it
// ends, so a killed launcher never blocks the next start.
#pragma once

#include <filesystem>

namespace slv::platform {

enum class InstanceClaim {
    first, // this process holds the lock until it ends
    another_running, // a launcher of the same player holds it
    unknown, // the lock could not be taken or tested (a read-only data folder); carry on
};

// Takes the lock: on Windows a named mutex in the session (the installer tests the same name),
// elsewhere an exclusive lock on a file in the data folder.
[[nodiscard]] InstanceClaim claim_launcher_instance(const std::filesystem::path& data_dir);

} // namespace slv::platform
