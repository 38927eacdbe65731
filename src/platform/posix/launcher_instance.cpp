#include "platform/launcher_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace slv::platform {

InstanceClaim claim_launcher_instance(const std::filesystem::path& data_dir)
{
    const std::filesystem::path lock_file = data_dir / "launcher.lock";
    // Never closed: the lock lasts as long as the descriptor, which is the process's life.
    // Children do not inherit it (O_CLOEXEC), so a game started by the launcher cannot hold it.
    const int descriptor = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        return InstanceClaim::unknown;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        return InstanceClaim::first;
    }
    const int error = errno;
    (void)::close(descriptor);
    return error == EWOULDBLOCK ? InstanceClaim::another_running : InstanceClaim::unknown;
}

} // namespace slv::platform
