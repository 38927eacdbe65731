#include "platform/launcher_instance.h"

#include "platform/file_lock.h"

namespace slv::platform {

InstanceClaim claim_launcher_instance(const std::filesystem::path& data_dir)
{
    auto lock = FileLock::try_take(data_dir / "launcher.lock");
    if (!lock) {
        return InstanceClaim::unknown;
    }
    if (!*lock) {
        return InstanceClaim::another_running;
    }
    // Held for the rest of the process's life; children do not inherit it.
    static std::optional<FileLock> held;
    held = std::move(*lock);
    return InstanceClaim::first;
}

} // namespace slv::platform
