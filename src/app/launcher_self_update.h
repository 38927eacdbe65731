// The launcher's own update as the program runs it (the Windows installer's road): a waiting
// installer runs at start, before the window, or at close; the check runs in the background once
// the page is shown; an update that did not install is told once on the page.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/deployment_settings.h"
#include "core/events.h"
#include "core/result.h"
#include "platform/launcher_build.h"
#include "storage/launcher_folders.h"

namespace slv {

// Starts the installer with the update options; the caller's process ends soon after.
using InstallerStarter = std::function<Result<void>(const std::filesystem::path& installer)>;

struct SelfUpdateSetup {
    platform::LauncherUpdateRoad road = platform::launcher_update_road();
    std::string running{platform::running_launcher_version()};
    // The running program's folder; the update runs only for a launcher our installer put there
    // (its uninstaller lies beside it): the installer installs where it installed before.
    std::filesystem::path program_dir;
    InstallerStarter start;
};

// `settings` and `folders` must outlive it. Thread-safe.
class LauncherSelfUpdate {
public:
    LauncherSelfUpdate(const DeploymentSettings& settings, const LauncherFolders& folders, SelfUpdateSetup setup);
    ~LauncherSelfUpdate();
    LauncherSelfUpdate(const LauncherSelfUpdate&) = delete;
    LauncherSelfUpdate& operator=(const LauncherSelfUpdate&) = delete;

    // Whether this launcher updates itself at all: the installer's road, a release key and a
    // launcher installed by the installer.
    [[nodiscard]] bool enabled() const { return m_enabled; }

    // Settles the last attempt (its failure becomes the notice) and starts a waiting installer.
    // True when one was started: the caller ends without opening its window.
    [[nodiscard]] bool apply_waiting();

    // The sentence about an update that did not install, once.
    [[nodiscard]] std::optional<std::string> take_notice();

    // The check on a thread of its own; at most one runs. The notice, if any, goes to `page`.
    void start_check(std::shared_ptr<EventSink> page);

    // Stops a download under way (it resumes at the next check) and starts a waiting installer.
    // True when one was started.
    [[nodiscard]] bool stop_and_apply();

private:
    struct Shared;
    bool m_enabled = false;
    std::shared_ptr<Shared> m_shared;
};

} // namespace slv
