#include "platform/posix/spawn.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system_error.h"

extern char** environ; // NOLINT(readability-redundant-declaration): not declared by every libc header

namespace slv::platform::posix {

namespace {

// RAII for the spawn attribute objects, which must be destroyed on every path.
struct FileActions {
    posix_spawn_file_actions_t actions{};
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes{};
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

constexpr std::chrono::milliseconds exit_poll_interval{20};

} // namespace

Result<pid_t> spawn_program(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& working_dir)
{
    if (argv.empty()) {
        return fail(os_error_text(EINVAL));
    }
    FileActions files;
    for (int fd = 0; fd <= 2; ++fd) {
        const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
        if (const int rc = posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", flags, 0);
            rc != 0) {
            return fail(os_error_text(rc));
        }
    }
    // The child gets the three streams and nothing else. Descriptors without close-on-exec come
    // from libraries too (and from threads opening files right now), and Wine or the game would
    // hold the launcher's files, sockets and folders open for as long as they run. glibc closes
    // them in the child with close_range, reading /proc/self/fd where the kernel lacks it.
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3); rc != 0) {
        return fail(os_error_text(rc));
    }
    if (working_dir) {
        if (const int rc = posix_spawn_file_actions_addchdir_np(&files.actions, working_dir->c_str());
            rc != 0) {
            return fail(os_error_text(rc));
        }
    }
    // The child starts with default signal handling and an empty mask, whatever the launcher's
    // threads have blocked or ignored.
    SpawnAttributes attributes;
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
    posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (const int rc
        = posix_spawnp(&pid, args[0], &files.actions, &attributes.attributes, args.data(), environ);
        rc != 0) {
        return fail(os_error_text(rc));
    }
    return pid;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 && errno != EINTR) {
            return 128 + SIGKILL; // not our child any more: treat as ended abnormally
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            return std::nullopt;
        }
        std::this_thread::sleep_for(exit_poll_interval);
    }
}

} // namespace slv::platform::posix
