#include "app/launcher_self_update.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "install/launcher_update.h"
#include "install/release_manifest.h"
#include "net/http_client.h"
#include "platform/files.h"

namespace slv {

namespace {

constexpr const char* uninstaller_name = "uninstall.exe";
constexpr int check_timeout_seconds = 30;

} // namespace

struct LauncherSelfUpdate::Shared {
    Shared(const DeploymentSettings& s, const LauncherFolders& f, SelfUpdateSetup u, MinisignPublicKey k)
        : settings(s)
        , folders(f)
        , setup(std::move(u))
        , key(std::move(k))
    {
    }

    const DeploymentSettings& settings;
    const LauncherFolders& folders;
    SelfUpdateSetup setup;
    MinisignPublicKey key;
    std::atomic<bool> stop{false};
    std::atomic<bool> checking{false};
    // Held by whoever works on the update's files: the check, or an apply. An apply at close
    // does not wait for a check stuck on the network; the next start applies instead.
    std::mutex files;
    std::mutex notice_lock;
    std::optional<std::string> notice;

    bool apply()
    {
        const auto update = waiting_launcher_update(settings, key, folders.data_dir(), setup.road, setup.running);
        return update && start_launcher_update(folders.data_dir(), *update, setup.start).has_value();
    }
};

LauncherSelfUpdate::LauncherSelfUpdate(
    const DeploymentSettings& settings, const LauncherFolders& folders, SelfUpdateSetup setup)
{
    auto key = release_public_key(settings);
    m_enabled = setup.road == platform::LauncherUpdateRoad::windows_installer && key && *key && setup.start
        && platform::is_regular_file(setup.program_dir / uninstaller_name);
    if (m_enabled) {
        m_shared = std::make_shared<Shared>(settings, folders, std::move(setup), **key);
    }
}

// The program keeps its one instance to the end; a test's instance waits for its check, which uses
// the settings and folders the test owns.
LauncherSelfUpdate::~LauncherSelfUpdate()
{
    if (!m_enabled) {
        return;
    }
    m_shared->stop = true;
    while (m_shared->checking) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool LauncherSelfUpdate::apply_waiting()
{
    if (!m_enabled) {
        return false;
    }
    const std::lock_guard files(m_shared->files);
    if (auto told = settle_launcher_update(m_shared->folders.data_dir(), m_shared->setup.running)) {
        const std::lock_guard lock(m_shared->notice_lock);
        m_shared->notice = std::move(told);
        return false; // the player hears of it before anything is tried again
    }
    return m_shared->apply();
}

std::optional<std::string> LauncherSelfUpdate::take_notice()
{
    if (!m_enabled) {
        return std::nullopt;
    }
    const std::lock_guard lock(m_shared->notice_lock);
    return std::exchange(m_shared->notice, std::nullopt);
}

void LauncherSelfUpdate::start_check(std::shared_ptr<EventSink> page)
{
    if (auto notice = take_notice(); notice && page) {
        emit_play_notice(*page, *notice);
    }
    if (!m_enabled || m_shared->checking.exchange(true)) {
        return;
    }
    try {
        std::thread([shared = m_shared] {
            {
                const std::lock_guard files(shared->files);
                auto client = make_http_client(shared->settings, check_timeout_seconds);
                auto stamp = cache_bust_stamp();
                if (client && stamp && !shared->stop) {
                    // Quiet whatever happens: the player's road is PLAY, which says what is wrong.
                    (void)check_launcher_update(*client, shared->settings, shared->key, shared->folders.data_dir(),
                        shared->setup.road, shared->setup.running, *stamp, [&] { return shared->stop.load(); });
                }
            }
            shared->checking = false;
        }).detach();
    } catch (const std::system_error&) {
        m_shared->checking = false; // no thread: the next start checks again
    }
}

bool LauncherSelfUpdate::stop_and_apply()
{
    if (!m_enabled) {
        return false;
    }
    m_shared->stop = true;
    const std::unique_lock files(m_shared->files, std::try_to_lock);
    return files.owns_lock() && m_shared->apply();
}

} // namespace slv
