#include "platform/client_runtime.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/spawn.h"
#include "platform/posix/wine.h"

namespace slv::platform {

namespace {

// Wine's server stops a moment after its last Windows program ends, and the next program pays
// for starting it again (well over a second here, with its services). One idle Windows program
// held for the launcher's lifetime keeps it up: a command interpreter that reads its commands
// from a pipe whose other end only the launcher holds. When the launcher ends, for whatever
// reason, the pipe closes, the interpreter ends, and Wine stops on its own unless the game or
// another program of the player's still uses it. Nothing has to be stopped by force at exit, so
// nothing of the player's can be cut off.
void hold_wine_server()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    posix::SpawnOptions options;
    options.input_fd = ends[0];
    options.set = posix::quiet_wine_environment();
    const auto pid = posix::spawn_program({"wine", "cmd.exe", "/q", "/k"}, options);
    ::close(ends[0]);
    if (!pid) {
        ::close(ends[1]);
        return;
    }
    // The write end stays open, unused, until the process ends; close-on-exec keeps it out of
    // every program the launcher starts, the game included.
    // A small thread reaps the interpreter if it ends early, so it does not stay as a zombie.
    std::thread([pid = *pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }).detach();
}

} // namespace

void prepare_client_runtime()
{
    try {
        std::thread([] {
            posix::ensure_wine_prefix(posix::SpawnPriority::background);
            hold_wine_server();
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread PLAY starts Wine itself, as it would without this preparation.
    }
}

} // namespace slv::platform
