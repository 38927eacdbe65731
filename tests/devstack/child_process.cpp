/*
 * Forks and executes programs with their output going to files, and turns the way they end into
 * one number. Both run_program and StackProcess start a child with spawn, poll it with wait_for
 * and fall back on kill_and_reap when it outlasts its limit. The number -1 from wait_for means the
 * child still runs and has yet to be reaped, so callers test for it before they drop the pid.
 * StackProcess takes the appearance of endpoints.json as the sign that the stack is up, and reads
 * from it the ports that settings and update_url build on.
 */
#include "tests/devstack/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/json.h"

namespace slv::test {

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path)
{
    try {
        return read_file(path);
    } catch (const std::exception&) {
        return {};
    }
}

// Starts `program` with standard output and error going to the given files. The child asks for
// SIGTERM when the test program ends, whatever way it ends.
int spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& out, const fs::path& err)
{
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_text, so that vector must be complete before this
    // loop and unchanged until execv; a later insertion could move the strings and leave the
    // pointers dangling.
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The path strings are built before the fork, because a child forked from a program with
    // several threads should keep to async-signal-safe calls until execv, and allocating memory is
    // not one of them.
    const std::string out_path = out.string();
    const std::string err_path = err.string();
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. If it died earlier, the
        // child already has another parent, so the pid taken before the fork no longer matches and
        // the child leaves at once.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int in_fd = ::open("/dev/null", O_RDONLY);
        const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A failure here or in execv reaches the parent only as exit code 127, since spawn has by
        // then returned a valid pid.
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
            ::_exit(127);
        }
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits up to `limit` for the child; -1 if it is still running.
int wait_for(int pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A child ended by a signal gives 128 plus its number, as in a shell: SIGTERM, 15,
            // gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // A result of 0 means the child still runs and falls through to the deadline, as does an
        // interrupted call. Other errors, such as a pid that was already reaped, give -2.
        if (done < 0 && errno != EINTR) {
            return -2;
        }
        // The deadline is checked after waitpid, so a limit of zero still polls once; the
        // StackProcess constructor relies on that.
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void kill_and_reap(int pid)
{
    ::kill(pid, SIGKILL);
    (void)wait_for(pid, std::chrono::seconds(10));
}

} // namespace

ProgramRun run_program(const fs::path& program, const std::vector<std::string>& args, std::chrono::seconds limit)
{
    TempFolder output;
    const int pid = spawn(program, args, output / "out", output / "err");
    ProgramRun run;
    run.exit_code = wait_for(pid, limit);
    if (run.exit_code == -1) {
        kill_and_reap(pid);
    }
    run.out = read_all(output / "out");
    run.err = read_all(output / "err");
    return run;
}

fs::path devstack_program()
{
    return SLV_TEST_DEVSTACK_PROGRAM;
}

fs::path admin_program()
{
    return SLV_TEST_ADMIN_PROGRAM;
}

fs::path node_modules_dir()
{
    return SLV_TEST_NODE_MODULES_DIR;
}

void copy_prepared_state(const fs::path& to)
{
    const fs::path prepared = SLV_TEST_PREPARED_STATE_DIR;
    // The version file is the last thing a prepare writes.
    if (!fs::is_regular_file(prepared / "package" / "published" / "version_gta.txt")) {
        return;
    }
    fs::create_directories(to);
    fs::copy(prepared, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // StackProcess waits for this file to appear, so a copied one would end the wait at once and
    // supply the ports of an earlier stack.
    fs::remove(to / "endpoints.json");
    fs::remove(to / "discord-messages.jsonl");
}

StackProcess::StackProcess(fs::path state_dir, const std::vector<std::string>& extra_args)
    : m_state_dir(std::move(state_dir))
{
    std::vector<std::string> args{"serve",          "--state",        m_state_dir.string(), "--node-modules",
                                  node_modules_dir().string(), "--update-port", "0", "--service-port", "0",
                                  "--discord-port", "0",          "--query-port", "0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    m_pid = spawn(devstack_program(), args, m_output / "out", m_output / "err");

    // A first start draws the media and zips the package: allow for a slow, busy machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    const fs::path endpoints = m_state_dir / "endpoints.json";
    while (!fs::exists(endpoints)) {
        const int ended = wait_for(m_pid, std::chrono::milliseconds(0));
        if (ended != -1 || std::chrono::steady_clock::now() >= deadline) {
            if (ended == -1) {
                kill_and_reap(m_pid);
            }
            // The destructor does not run when a constructor throws, so the child has to be reaped
            // before this point.
            m_pid = -1;
            throw std::runtime_error("the stack did not start (exit " + std::to_string(ended) + ")\n--- stdout\n" +
                                     read_all(m_output / "out") + "--- stderr\n" + read_all(m_output / "err"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Json ports = Json::parse(read_file(endpoints));
    m_ports.update = ports.at("update_port").get<std::uint16_t>();
    m_ports.service = ports.at("service_port").get<std::uint16_t>();
    m_ports.discord = ports.at("discord_port").get<std::uint16_t>();
    m_ports.query = ports.at("query_port").get<std::uint16_t>();
}

StackProcess::~StackProcess()
{
    stop();
}

int StackProcess::stop()
{
    // This makes a second stop, or the destructor after a stop, do nothing. It also keeps -1 away
    // from kill, which would signal every process the user may signal.
    if (m_pid < 0) {
        return -1;
    }
    ::kill(m_pid, SIGTERM);
    int status = wait_for(m_pid, std::chrono::seconds(20));
    if (status == -1) {
        kill_and_reap(m_pid);
    }
    m_pid = -1;
    return status;
}

std::string StackProcess::log() const
{
    return read_all(m_output / "out");
}

DeploymentSettings StackProcess::settings() const
{
    DeploymentSettings s;
    s.update_host = "127.0.0.1:" + std::to_string(m_ports.update);
    s.register_endpoint = "https://127.0.0.1:" + std::to_string(m_ports.service) + "/api/launcher/register";
    s.launcher_key = std::string(stack_launcher_key);
    s.discord_bot_token = std::string(stack_bot_token);
    s.alert_channel_id = std::string(stack_channel_id);
    s.discord_api_base = "https://127.0.0.1:" + std::to_string(m_ports.discord) + "/api/v10";
    s.client_argument = "-ztest";
    s.extra_ca_file = ca_file().string();
    return s;
}

std::string StackProcess::update_url(std::string_view path) const
{
    return "https://127.0.0.1:" + std::to_string(m_ports.update) + std::string(path);
}

} // namespace slv::test
