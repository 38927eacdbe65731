#include "app/launcher_main.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "alert/cheat_alert.h"
#include "app/launcher_commands.h"
#include "app/launcher_self_update.h"
#include "core/deployment_settings.h"
#include "guard/game_running_monitor.h"
#include "install/launcher_update.h"
#include "launch/launch_sequence.h"
#include "platform/child_process.h"
#include "platform/client_runtime.h"
#include "platform/launcher_instance.h"
#include "platform/paths.h"
#include "platform/process_hardening.h"
#include "process/process_control.h"
#include "shell/command_dispatcher.h"
#include "shell/launcher_window.h"
#include "shell/worker_pool.h"
#include "storage/launcher_folders.h"

namespace slv {

namespace {

inline constexpr const char* launch_failed_prefix = "Failed to launch application";
inline constexpr const char* spawn_failed_message = "failed to spawn thread";
inline constexpr std::size_t command_threads = 4;

SelfUpdateSetup self_update_setup()
{
    SelfUpdateSetup setup;
    if (auto program = platform::executable_path()) {
        setup.program_dir = program->parent_path();
    }
    setup.start = [](const std::filesystem::path& installer) -> Result<void> {
        const std::vector<std::string> options(
            std::begin(installer_update_options), std::end(installer_update_options));
        auto child = platform::start_windows_program(installer, options, installer.parent_path());
        if (!child) {
            return fail(child.error());
        }
        return {};
    };
    return setup;
}

// Everything the commands and threads share lives until the process ends: background threads
// are never joined, so nothing they use may be destroyed at exit.
struct Launcher {
    DeploymentSettings settings = builtin_deployment();
    LauncherFolders folders = LauncherFolders::from_system();
    LaunchState launch_state;
    ModLoaderSizeCache modloader{settings};
    SteadyLaunchClock clock;
    LaunchContext launch{settings, folders, launch_state, modloader, clock, cheat_alert_for(settings),
        platform::process_snapshot, start_launch_watchers};
    LauncherSelfUpdate self_update{settings, folders, self_update_setup()};
    WorkerPool pool{command_threads};
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<LauncherWindow> window;
};

Launcher* the_launcher = nullptr;

// Ends the process as the end of the event loop does (see there).
[[noreturn]] void end_now()
{
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    std::_Exit(EXIT_SUCCESS);
}

[[noreturn]] void stop_at_once(const std::string& line)
{
    report_start_failure(line);
    std::_Exit(EXIT_FAILURE);
}

} // namespace

void run_launcher(const LauncherHooks& hooks)
{
    platform::harden_process();
    the_launcher = new Launcher;
    Launcher& app = *the_launcher;

    prepare_launcher_folders(app.folders);
    // One launcher per player: a second start shows the first and ends.
    if (platform::claim_launcher_instance(app.folders.data_dir()) == platform::InstanceClaim::another_running) {
        show_running_launcher(app.folders.data_dir());
        std::_Exit(EXIT_SUCCESS);
    }
    // A newer launcher downloaded last time replaces this one before any window opens; its
    // installer starts the new launcher.
    if (app.self_update.apply_waiting()) {
        end_now();
    }
    app.dispatcher = std::make_unique<CommandDispatcher>(app.pool);
    register_launcher_commands(*app.dispatcher, app.settings, app.folders, app.launch_state.folder_gate, &app.launch,
        [] {
            // Too old to play, with the newer launcher already here: it is installed now rather
            // than at the next start.
            if (the_launcher->self_update.stop_and_apply()) {
                end_now();
            }
        });

    if (auto ready = init_window_toolkit(); !ready) {
        stop_at_once(std::string(launch_failed_prefix) + ": " + ready.error());
    }
    WindowOptions options;
    options.assets = launcher_page_assets();
    options.page = app.settings.page;
    options.tls_certificate_file = app.settings.page_tls_certificate_file;
    options.data_dir = app.folders.data_dir();
    // One close request, from the page's close button or the system's close command.
    options.on_close_request = [] { kill_game_processes(); };
    // Wine is made ready once the page is up, so that its start (several seconds of work when the
    // prefix is new) does not compete with the page's, and has finished before the player has
    // typed a name and pressed PLAY.
    options.on_page_loaded = [page_loaded = hooks.on_page_loaded, prepared = false]() mutable {
        if (!prepared) {
            prepared = true;
            platform::prepare_client_runtime();
            // The launcher's own update is looked for once the page is up, out of its way.
            the_launcher->self_update.start_check(the_launcher->window->events());
        }
        if (page_loaded) {
            page_loaded();
        }
    };
    auto window = LauncherWindow::create(*app.dispatcher, std::move(options));
    if (!window) {
        stop_at_once(std::string(launch_failed_prefix) + ": " + window.error());
    }
    app.window = std::move(*window);

    // Setup: the monitor tells the page whether the game runs, for the life of the process.
    try {
        std::thread([events = app.window->events()] { game_running_monitor(*events); }).detach();
    } catch (const std::system_error&) {
        stop_at_once(spawn_failed_message);
    }

    app.window->run();
    // A newer launcher that finished downloading meanwhile is installed as this one ends.
    (void)app.self_update.stop_and_apply();
    // Workers may still be mid-download or mid-query, inside libcurl and OpenSSL. Exit handlers
    // and static destructors would tear those libraries down under them; the launcher keeps
    // nothing that needs cleaning up, so it flushes its output and ends without running them.
    end_now();
}

} // namespace slv
