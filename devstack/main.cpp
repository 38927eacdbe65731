// devstack: the local development stack's program. "serve" runs the servers until Ctrl+C or
// SIGTERM, "prepare" makes the state folder's contents and exits, "publish" makes a new demo
// package version. See usage_text() for the options.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "devstack/demo_package.h"
#include "devstack/stack.h"

namespace {

using namespace slv::devstack;

// Blocks the stop signals, starts the stack, then sleeps in sigwait until one arrives, so shutdown
// runs as ordinary code on this thread and not inside a signal handler.
int serve(const StackConfig& config, RequestLog& log)
{
    // Every thread the stack starts inherits this mask, so only the wait below takes the signal.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // This must come before the stack starts: a thread created earlier would keep the old mask,
    // and a signal delivered to it would end the process without stack.stop().
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the peer has closed then returns an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    DevStack stack(config, log);
    auto started = stack.start();
    if (!started) {
        std::fprintf(stderr, "devstack: %s\n", started.error().c_str());
        return 1;
    }
    int signal_number = 0;
    // A signal that arrived during start() stays pending while blocked, so it is taken here at
    // once and not lost.
    sigwait(&stop_signals, &signal_number);
    log.line("devstack: stopping");
    stack.stop();
    log.line("devstack: stopped");
    return 0;
}

int prepare(const StackConfig& config, RequestLog& log)
{
    if (auto prepared = prepare_state(config, log); !prepared) {
        std::fprintf(stderr, "devstack: %s\n", prepared.error().c_str());
        return 1;
    }
    log.line("devstack: state ready in " + config.state_dir.string());
    return 0;
}

// Works in order: state, launcher, package. A failure in either of the first two returns before a
// package version is published.
int publish(const StackConfig& config, RequestLog& log)
{
    if (auto prepared = prepare_state(config, log); !prepared) {
        std::fprintf(stderr, "devstack: %s\n", prepared.error().c_str());
        return 1;
    }
    // With no launcher version given, this step is skipped and publishing goes straight to the
    // package.
    if (!config.launcher_version.empty()) {
        // Without a lowest version every launcher may play.
        const StackLauncher launcher{config.launcher_version,
            config.lowest_launcher_version.empty() ? "0" : config.lowest_launcher_version, config.launcher_windows,
            config.launcher_debian};
        if (auto set = set_stack_launcher(config.state_dir, launcher); !set) {
            std::fprintf(stderr, "devstack: %s\n", set.error().c_str());
            return 1;
        }
        log.line("devstack: the releases name launcher " + config.launcher_version);
    }
    auto version = publish_demo_package(config.state_dir, stack_release_channel(config.update_port));
    if (!version) {
        std::fprintf(stderr, "devstack: %s\n", version.error().c_str());
        return 1;
    }
    log.line("devstack: published demo package version " + *version);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const StackDefaults defaults{SLV_DEVSTACK_STATE_DIR, SLV_DEVSTACK_NODE_MODULES_DIR, SLV_DEVSTACK_DEPLOYMENT_FILE};
    auto line = parse_command_line(args, defaults);
    // Exit code 2 means a bad command line, while 1 means the command itself failed. Usage goes to
    // stderr here but to stdout when asked for with help.
    if (!line) {
        std::fprintf(stderr, "devstack: %s\n\n%s", line.error().c_str(), usage_text().c_str());
        return 2;
    }
    RequestLog log;
    switch (line->command) {
    case StackCommand::help:
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    case StackCommand::prepare:
        return prepare(line->config, log);
    case StackCommand::publish:
        return publish(line->config, log);
    case StackCommand::serve:
        break;
    }
    return serve(line->config, log);
}
