#include "platform/posix/spawn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

// Background children run this much nicer than the launcher: the page keeps about nine tenths of
// a processor they both want, and they still have all of it while the page is idle.
constexpr int background_niceness = 10;

// The launcher's environment with `options`' changes applied.
std::vector<std::string> child_environment(const SpawnOptions& options)
{
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name = name_of(*entry);
        const auto listed = [name, &name_of](const std::string& other) { return name_of(other) == name; };
        if (std::none_of(options.unset.begin(), options.unset.end(), listed)
            && std::none_of(options.set.begin(), options.set.end(), listed)) {
            out.emplace_back(*entry);
        }
    }
    out.insert(out.end(), options.set.begin(), options.set.end());
    return out;
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts) {
        pointers.push_back(const_cast<char*>(text.c_str())); // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

Result<pid_t> spawn_program(
    const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& working_dir)
{
    SpawnOptions options;
    options.working_dir = working_dir;
    return spawn_program(argv, options);
}

Result<pid_t> spawn_program(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    if (argv.empty()) {
        return fail(os_error_text(EINVAL));
    }
    FileActions files;
    const std::array<int, 3> given = {options.input_fd, options.output_fd, options.error_fd};
    for (int fd = 0; fd <= 2; ++fd) {
        const int from = given.at(static_cast<std::size_t>(fd));
        // dup2 clears close-on-exec on the copy, so a pipe end made with O_CLOEXEC still arrives.
        const int rc = from >= 0
            ? posix_spawn_file_actions_adddup2(&files.actions, from, fd)
            : posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (rc != 0) {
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
    if (options.working_dir) {
        if (const int rc = posix_spawn_file_actions_addchdir_np(&files.actions, options.working_dir->c_str());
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

    std::vector<char*> args = pointers_to(argv);
    const bool same_environment = options.unset.empty() && options.set.empty();
    const std::vector<std::string> environment = same_environment ? std::vector<std::string>{} : child_environment(options);
    std::vector<char*> environment_pointers = pointers_to(environment);
    char* const* envp = same_environment ? environ : environment_pointers.data();
    pid_t pid = -1;
    const auto spawn = [&] {
        return posix_spawnp(&pid, args[0], &files.actions, &attributes.attributes, args.data(), envp);
    };
    int rc = 0;
    if (options.priority == SpawnPriority::background) {
        // Linux keeps a niceness per thread and a child takes its creating thread's. A thread
        // that lives only for this spawn lowers its own, since an unprivileged process can never
        // raise one again; a launcher thread that did so would stay slow for good.
        try {
            std::thread([&] {
                errno = 0;
                const int current = ::getpriority(PRIO_PROCESS, 0);
                if (errno == 0) {
                    (void)::setpriority(PRIO_PROCESS, 0, current + background_niceness);
                }
                rc = spawn();
            }).join();
        } catch (const std::system_error&) {
            rc = spawn(); // without a thread, at the launcher's own priority
        }
    } else {
        rc = spawn();
    }
    if (rc != 0) {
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
