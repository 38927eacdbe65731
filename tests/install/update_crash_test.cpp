// The package update killed with SIGKILL while it runs: a separate process running the real
// update (update_crash_helper) against a real nginx is ended inside each phase (the download, the
// unpacking beside the game folder, the swap, the record, the deletion of the old folder) of a
// first install, a whole-package install over an old game folder and an update by difference,
// with and without a release key, and started again; with the key, kills also land inside the
// write of the accepted release. After every kill the game folder is absent or a complete
// install; what the version file, the install record and the accepted release name is what the
// folder holds; the release floor never goes down, and once it rose the older release is refused;
// attempts leave nothing behind that grows; the last run leaves what a fresh full install of the
// new version leaves, byte for byte, without a temporary file of any write.
//
// Where a kill landed is judged by what it left on disk, never by where it was aimed, and every
// start and phase that a run can reach must have had a kill land in it. The moment aimed at
// inside a phase comes from a seeded generator (SLV_CRASH_SEED overrides the seed). The test
// wakes on inotify events and kills as soon as it sees that moment, so the kill lands there or a
// little later. A watch fires only once it has seen its moment not yet reached since the helper
// started: a state that an earlier kill left must not end the next run before it does anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin/release_tools.h"
#include "install/game_package.h"
#include "install/install_record.h"
#include "install/package_update.h"
#include "install/release_manifest.h"
#include "install/zip_writer.h"
#include "platform/files.h"
#include "tests/install/zip_test_archives.h"
#include "tests/support/environment.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pki.h"

extern char** environ;

namespace slv {
namespace {

namespace fs = std::filesystem;
using test::must;
using Files = std::map<std::string, std::string>;
using Tree = std::map<std::string, std::string>;

constexpr const char* old_version = "1.0";
constexpr const char* new_version = "1.1";
constexpr const char* new_folder_name = "Game Files.slv-new";
constexpr const char* old_folder_name = "Game Files.slv-old";
constexpr const char* version_file_name = "gta_installed_version.cfg";
constexpr const char* record_file_name = "gta_installed_package.json";
constexpr const char* download_record_name = "gta_download.json";

// ---- the two versions

// Enough small entries that unpacking and deleting a game folder take many steps, about 1.5 MB in
// all so that the download takes several writes.
Files first_version()
{
    Files files;
    std::mt19937 sizes(7);
    for (std::uint32_t i = 0; i < 240; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03u.bin", static_cast<unsigned>(i));
        const std::size_t size = 1'000 + sizes() % 10'000;
        files[name] = i % 4 == 0 ? test::text_bytes(size, i) : test::random_bytes(size, i);
    }
    files["data/handling.cfg"] = test::text_bytes(40'000, 500);
    files["gta_sa.exe"] = test::random_bytes(100'000, 501);
    return files;
}

// A third of the entries changed (some in size), some gone, some added.
Files second_version()
{
    Files files = first_version();
    std::uint32_t i = 0;
    for (auto it = files.begin(); it != files.end(); ++i) {
        if (i % 17 == 5) {
            it = files.erase(it);
            continue;
        }
        if (i % 3 == 1) {
            it->second = test::random_bytes(it->second.size() + (i % 2) * 1'000, 1'000 + i);
        }
        ++it;
    }
    for (std::uint32_t k = 0; k < 20; ++k) {
        files["g" + std::to_string(k) + ".bin"] = test::random_bytes(3'000 + k * 500, 2'000 + k);
    }
    files["data/handling.cfg"] = test::text_bytes(41'000, 502);
    return files;
}

std::string make_package(const Files& files)
{
    return test::make_archive([&](ZipWriter& w) {
        must(w.add_directory("modloader/"));
        int i = 0;
        for (const auto& [name, content] : files) {
            must(w.add(
                name, content, test::with_method(i++ % 2 == 0 ? ZipMethod::stored : ZipMethod::deflate)));
        }
    });
}

// Every file and folder below `root`, with files' contents; empty when there is no `root`.
Tree tree(const fs::path& root)
{
    Tree items;
    if (!fs::exists(root)) {
        return items;
    }
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string key = fs::relative(item.path(), root).generic_string();
        // The platform's reader: test::read_file's stream iterators would take most of the test's time.
        items[key]
            = item.is_directory() ? "<folder>" : platform::read_file(item.path()).value_or("<unreadable>");
    }
    return items;
}

Tree full_install_of(const std::string& package)
{
    test::TempFolder folder;
    test::write_file(folder / "p.zip", package);
    must(extract_game_package(folder / "p.zip", folder / "game"));
    return tree(folder / "game");
}

std::uint64_t size_of(const fs::path& file)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

std::uint64_t bytes_below(const fs::path& root)
{
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            total += size_of(it->path());
        }
    }
    return total;
}


// ---- one launcher's folders, and the update run in them

struct Install {
    fs::path root;
    fs::path launcher() const { return root / "launcher"; }
    fs::path appdata() const { return root / "appdata"; }
    fs::path data() const { return appdata() / "SolvaneRoleplayLauncher"; }
    fs::path game() const { return launcher() / "Game Files"; }
    fs::path new_folder() const { return launcher() / new_folder_name; }
    fs::path old_folder() const { return launcher() / old_folder_name; }
    fs::path package() const { return launcher() / "gtasa.zip"; }
    fs::path parts() const { return launcher() / "gtasa.zip.parts"; }
    fs::path version_file() const { return data() / version_file_name; }
    fs::path record_file() const { return data() / record_file_name; }
    fs::path download_record() const { return data() / download_record_name; }
};

// The helper running the update in a process of its own, its answer written to `output`. With
// `release_key` (a public key file) it checks the signed release as a signing deployment does.
class UpdateProcess {
public:
    UpdateProcess(const Install& install, const std::string& host, const fs::path& output,
        const std::optional<fs::path>& release_key)
    {
        const std::string launcher = install.launcher().string();
        const std::string appdata = install.appdata().string();
        const std::string ca = test::test_pki().ca_file().string();
        const std::string out = output.string();
        const std::string key = release_key ? release_key->string() : std::string();
        std::vector<char*> argv = {const_cast<char*>(SLV_UPDATE_CRASH_HELPER),
            const_cast<char*>(launcher.c_str()), const_cast<char*>(appdata.c_str()),
            const_cast<char*>(host.c_str()), const_cast<char*>(ca.c_str())};
        if (release_key) {
            argv.push_back(const_cast<char*>(key.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int error
            = ::posix_spawn(&m_pid, SLV_UPDATE_CRASH_HELPER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error(std::string("cannot start the update helper: ") + std::strerror(error));
        }
        m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (m_pidfd < 0) {
            const int saved = errno;
            ::kill(m_pid, SIGKILL);
            (void)wait();
            throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(saved));
        }
    }
    UpdateProcess(const UpdateProcess&) = delete;
    UpdateProcess& operator=(const UpdateProcess&) = delete;
    ~UpdateProcess()
    {
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            (void)wait();
        }
        ::close(m_pidfd);
    }

    // Readable once the process has ended.
    [[nodiscard]] int pidfd() const { return m_pidfd; }
    void kill() const { ::kill(m_pid, SIGKILL); }

    // The wait status once it has ended.
    int wait()
    {
        if (!m_status) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
            m_status = status;
        }
        return *m_status;
    }

private:
    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::optional<int> m_status;
};

// ---- where a run stands, judged from the disk

enum class Start { first_install, whole_over_old_folder, update_by_difference };
constexpr std::array all_starts = {Start::first_install, Start::whole_over_old_folder, Start::update_by_difference};

const char* start_name(Start start)
{
    switch (start) {
    case Start::first_install:
        return "first install";
    case Start::whole_over_old_folder:
        return "whole package over an old folder";
    case Start::update_by_difference:
        return "update by difference";
    }
    return "?";
}

// The kind of run the update makes from what is on disk before it starts: no game folder (nor
// one set aside, which the run puts back) is a first install; one with an install record is
// updated by difference; one without is replaced by the whole package.
Start start_from(const Install& install)
{
    if (!fs::exists(install.game()) && !fs::exists(install.old_folder())) {
        return Start::first_install;
    }
    return read_install_record(install.record_file()) ? Start::update_by_difference : Start::whole_over_old_folder;
}

enum class Phase { download, unpack, swap, record, cleanup };
constexpr std::array all_phases = {Phase::download, Phase::unpack, Phase::swap, Phase::record, Phase::cleanup};

const char* phase_name(Phase phase)
{
    switch (phase) {
    case Phase::download:
        return "download";
    case Phase::unpack:
        return "unpack";
    case Phase::swap:
        return "swap";
    case Phase::record:
        return "record";
    case Phase::cleanup:
        return "deleting the old folder";
    }
    return "?";
}

// Where a run stood when it was looked at or killed: before any work of its own (what it does to
// settle an earlier kill included), inside one of its phases, or past the last of them. In the
// order a run goes through them.
enum class Landing { before_the_work, download, unpack, swap, record, cleanup, after_the_work };

Landing landing_in(Phase phase)
{
    return static_cast<Landing>(static_cast<int>(phase) + 1);
}

// Who a file or folder is: an atomic write replaces the file with one born later (its inode
// number may be a freed one again), an append changes its size and time.
struct Stamp {
    bool exists = false;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t born = 0;
    std::int64_t changed = 0;
    std::int64_t modified = 0;

    friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp stamp_of(const fs::path& path)
{
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        return {};
    }
    const auto ns = [](const statx_timestamp& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return Stamp{true, st.stx_ino, st.stx_size, (st.stx_mask & STATX_BTIME) != 0 ? ns(st.stx_btime) : 0,
        ns(st.stx_ctime), ns(st.stx_mtime)};
}

// A folder stays the same one while entries come and go in it.
bool same_folder(const Stamp& a, const Stamp& b)
{
    return a.exists == b.exists && a.inode == b.inode && a.born == b.born;
}

std::optional<std::string> read_if_present(const fs::path& file)
{
    if (!fs::is_regular_file(file)) {
        return std::nullopt;
    }
    return test::read_file(file);
}

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

// What the update writes, as it stands at one moment. A run is judged by what changed since the
// moment before it started: only that is its own work.
struct DiskState {
    Stamp version;
    Stamp record;
    Stamp package;
    Stamp parts;
    Stamp download_record;
    Stamp new_folder;
    Stamp accepted; // the accepted release's record
    std::set<std::string> data_names;
};

DiskState disk_state(const Install& install)
{
    return DiskState{stamp_of(install.version_file()), stamp_of(install.record_file()), stamp_of(install.package()),
        stamp_of(install.parts()), stamp_of(install.download_record()), stamp_of(install.new_folder()),
        stamp_of(install.data() / trusted_release_record_name), names_in(install.data())};
}

// A temporary file of an atomic write of `file` that was not there before: the write has begun.
bool write_begun(const DiskState& before, const DiskState& now, std::string_view file)
{
    const std::string prefix = std::string(file) + ".tmp-";
    return std::any_of(now.data_names.begin(), now.data_names.end(), [&](const std::string& name) {
        return name.starts_with(prefix) && !before.data_names.contains(name);
    });
}

// Each phase leaves its own marks, looked for from the last phase back: the version written last
// (then only the old folder's deletion is left), the new record, the version withdrawn for the
// swap, a new folder being built, a download written to. The only record a run writes is the new
// one: while the update runs, a record written since `before` is taken for it without reading
// it (`read_record` false), since reading it takes longer (under the sanitizers) than the rest
// of the run does.
Landing landing_now(const Install& install, const DiskState& before, const DiskState& now, bool read_record = true)
{
    if (now.version != before.version && read_if_present(install.version_file()) == new_version) {
        return fs::exists(install.old_folder()) ? Landing::cleanup : Landing::after_the_work;
    }
    if (now.record != before.record && now.record.exists) {
        const auto record = read_record ? read_install_record(install.record_file()) : std::nullopt;
        if (!read_record || (record && record->version == new_version)) {
            return Landing::record;
        }
    }
    if (write_begun(before, now, record_file_name) || write_begun(before, now, trusted_release_record_name)) {
        return Landing::record;
    }
    if (now.version != before.version || now.record != before.record
        || write_begun(before, now, version_file_name)) {
        return Landing::swap;
    }
    if (now.new_folder.exists && !same_folder(now.new_folder, before.new_folder)) {
        return Landing::unpack;
    }
    if (now.package != before.package || now.parts != before.parts || now.download_record != before.download_record
        || write_begun(before, now, download_record_name)) {
        return Landing::download;
    }
    return Landing::before_the_work;
}

// ---- kill points

// A moment to kill the update at: `share` of the phase's work done.
struct KillPoint {
    Phase phase;
    double share;
};

struct Sizes {
    std::uint64_t package = 0; // the whole package
    std::uint64_t changes = 0; // what an update by difference fetches, at least
    std::size_t new_entries = 0; // top-level names of a new game folder
    std::size_t old_entries = 0; // top-level names of an old one
};

std::size_t count_in(const fs::path& folder)
{
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
}

// Wakes on changes in the launcher's folders and says when the kill point is reached.
class KillPointWatch {
public:
    // `before`: the disk as it was before the helper started.
    // `is_signed`: the run records the accepted release too, a moment of its own to kill at.
    KillPointWatch(
        const Install& install, KillPoint point, const Sizes& sizes, const DiskState& before, bool is_signed)
        : m_install(install)
        , m_point(point)
        , m_sizes(sizes)
        , m_before(before)
        , m_is_signed(is_signed)
        , m_package_base(before.package.size)
        , m_parts_base(before.parts.size)
        , m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd < 0) {
            throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
        }
        // Only the events the kill point needs: the test wakes for every write into the package
        // only when it counts them.
        const std::uint32_t names = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
        watch(install.launcher(), point.phase == Phase::download ? names | IN_MODIFY : names);
        watch(install.data(), names);
    }
    KillPointWatch(const KillPointWatch&) = delete;
    KillPointWatch& operator=(const KillPointWatch&) = delete;
    ~KillPointWatch() { ::close(m_fd); }

    // True when the update reached the kill point, false when it ended first.
    bool wait_for(UpdateProcess& update)
    {
        for (;;) {
            // Folders made since the last look are watched before they are looked at, so that no
            // change in them goes unseen.
            if (m_point.phase == Phase::unpack) {
                watch(m_install.new_folder(), IN_CREATE | IN_MOVED_TO);
            }
            if (m_point.phase == Phase::cleanup) {
                watch(m_install.old_folder(), IN_DELETE);
            }
            // Only after one look that found the point not reached: what an earlier kill left may
            // match it before this run has done anything.
            if (reached()) {
                if (m_seen_unreached) {
                    return true;
                }
            } else {
                m_seen_unreached = true;
            }
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {update.pidfd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            }
            char buffer[16 * 1024];
            while (::read(m_fd, buffer, sizeof buffer) > 0) { }
            if ((fds[1].revents & POLLIN) != 0) {
                return false;
            }
        }
    }

private:
    void watch(const fs::path& folder, std::uint32_t events)
    {
        (void)::inotify_add_watch(m_fd, folder.c_str(), events | IN_ONLYDIR);
    }

    static std::uint64_t part_of(double share, std::uint64_t whole)
    {
        return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(share * static_cast<double>(whole)));
    }

    // What this run added to a download file; one that starts over is counted from nothing.
    static std::uint64_t added(std::uint64_t& base, const Stamp& file)
    {
        const std::uint64_t size = file.exists ? file.size : 0;
        if (size < base) {
            base = 0;
        }
        return size - base;
    }

    // One of `moments` steps of a phase that is a few file operations rather than a stream.
    std::size_t moment(std::size_t moments) const
    {
        return std::min(moments - 1, static_cast<std::size_t>(m_point.share * static_cast<double>(moments)));
    }

    bool reached()
    {
        // Once inside the deletion of the old folder, only what is left of it matters: a quicker
        // look lets the kill land before the deletion is through.
        if (m_point.phase == Phase::cleanup && m_in_cleanup) {
            return !fs::exists(m_install.old_folder()) || old_folder_share_gone();
        }
        const DiskState now = disk_state(m_install);
        const std::uint64_t package_added = added(m_package_base, now.package);
        const std::uint64_t parts_added = added(m_parts_base, now.parts);
        const Landing landing = landing_now(m_install, m_before, now, false);
        const Landing aimed = landing_in(m_point.phase);
        if (landing != aimed) {
            // Past it (the phase went by between two looks): at once, judged by where it lands.
            return landing > aimed;
        }
        switch (m_point.phase) {
        case Phase::download:
            return package_added >= part_of(m_point.share, m_sizes.package)
                || parts_added >= part_of(m_point.share, m_sizes.changes);
        case Phase::unpack:
            return count_in(m_install.new_folder()) >= part_of(m_point.share, m_sizes.new_entries);
        case Phase::swap:
            // The version's withdrawal begun, the version withdrawn, the record too, the new
            // folder moved in.
            switch (moment(4)) {
            case 0:
                return true;
            case 1:
                return now.version != m_before.version;
            case 2:
                return now.version != m_before.version && !now.record.exists;
            default:
                return !fs::exists(m_install.new_folder());
            }
        case Phase::record: {
            // Its write begun, the record written, (with the key) the accepted release's write
            // begun, the downloads it replaces deleted.
            std::size_t step = moment(m_is_signed ? 4 : 3);
            if (!m_is_signed && step == 2) {
                step = 3; // no accepted release to write
            }
            switch (step) {
            case 0:
                return true;
            case 1:
                return now.record != m_before.record && now.record.exists;
            case 2:
                return write_begun(m_before, now, trusted_release_record_name) || now.accepted != m_before.accepted;
            default:
                return !now.package.exists && !now.parts.exists && !now.download_record.exists;
            }
        }
        case Phase::cleanup:
            m_in_cleanup = true;
            return old_folder_share_gone();
        }
        return false;
    }

    // The installed folder set aside and being deleted: the share aimed at is gone.
    bool old_folder_share_gone() const
    {
        return count_in(m_install.old_folder()) + part_of(m_point.share, m_sizes.old_entries)
            <= m_sizes.old_entries + 1;
    }

    const Install& m_install;
    KillPoint m_point;
    Sizes m_sizes;
    DiskState m_before;
    bool m_is_signed;
    std::uint64_t m_package_base;
    std::uint64_t m_parts_base;
    int m_fd;
    bool m_seen_unreached = false;
    bool m_in_cleanup = false;
};

// ---- the test

class ClearProxy : public ::testing::Environment {
public:
    void SetUp() override { test::clear_proxy_environment(); }
};
[[maybe_unused]] const auto* const proxy_cleared = ::testing::AddGlobalTestEnvironment(new ClearProxy);

std::uint64_t file_bytes(const Tree& files)
{
    std::uint64_t total = 0;
    for (const auto& [name, content] : files) {
        total += content == "<folder>" ? 0 : content.size();
    }
    return total;
}

std::size_t top_level_names(const Tree& files)
{
    std::set<std::string> top;
    for (const auto& [name, content] : files) {
        top.insert(name.substr(0, name.find('/')));
    }
    return top.size();
}

// Pairs of start and phase that no run reaches, and why.
struct Unreachable {
    Start start;
    Phase phase;
    const char* reason;
};
const std::vector<Unreachable> unreachable = {
    {Start::first_install, Phase::cleanup, "a first install sets no folder aside, so there is none to delete"},
};

bool reachable(Start start, Phase phase)
{
    return std::none_of(unreachable.begin(), unreachable.end(),
        [&](const Unreachable& u) { return u.start == start && u.phase == phase; });
}

// Kills by the start of the run they ended and where they landed, as judged from the disk.
class KillCount {
public:
    void add(Start start, Landing landing) { ++m_counts[index(start)][static_cast<std::size_t>(landing)]; }
    [[nodiscard]] int at(Start start, Landing landing) const
    {
        return m_counts[index(start)][static_cast<std::size_t>(landing)];
    }
    [[nodiscard]] int total(Landing landing) const
    {
        int n = 0;
        for (const Start start : all_starts) {
            n += at(start, landing);
        }
        return n;
    }

private:
    static std::size_t index(Start start) { return static_cast<std::size_t>(start); }
    std::array<std::array<int, 7>, 3> m_counts{};
};

class UpdateCrashTest : public ::testing::Test {
protected:
    UpdateCrashTest()
    {
        sizes.package = new_package.size();
        for (const auto& [name, content] : new_files) {
            const auto old = old_files.find(name);
            if (old == old_files.end() || old->second != content) {
                // Only a scale for kill points: text-like entries shrink in the package.
                sizes.changes += content.size() / 2;
            }
        }
        sizes.new_entries = top_level_names(new_tree);
        sizes.old_entries = top_level_names(old_tree);
        test::write_file(key_file, key_files.public_key);
    }

    fs::path published(std::string_view file) const { return nginx.root() / "PC-Update1.5" / file; }

    // The version and its package, with the release that the community signs for it.
    SignedRelease publish(const char* version, const std::string& package, std::uint64_t release)
    {
        test::write_file(published("version_gta.txt"), version);
        test::write_file(published("gtasa.zip"), package);
        test::write_file(published("samp.dll"), client_library);
        const ReleaseManifest manifest
            = describe_release(published("gtasa.zip"), published("samp.dll"), version, release,
                release_channel(nginx.host()))
                  .value();
        const std::string text = release_manifest_text(manifest);
        const std::string signature = minisign_sign(secret_key, text, "release");
        test::write_file(published(release_manifest_file), text);
        test::write_file(published(release_signature_file), signature);
        return SignedRelease{manifest, text, signature};
    }

    std::optional<fs::path> key_for(bool is_signed) const
    {
        return is_signed ? std::optional<fs::path>(key_file) : std::nullopt;
    }

    // Runs the update to its end; its answer.
    std::string run_to_end(const Install& install, bool is_signed)
    {
        const fs::path output = work / "answer.txt";
        UpdateProcess update(install, nginx.host(), output, key_for(is_signed));
        const int status = update.wait();
        std::string answer = test::read_file(output);
        while (!answer.empty() && answer.back() == '\n') {
            answer.pop_back();
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << answer;
        return answer;
    }

    std::set<std::string> data_names_of(bool is_signed) const
    {
        std::set<std::string> names = {version_file_name, record_file_name};
        if (is_signed) {
            names.insert(std::string(trusted_release_record_name));
            names.insert(std::string(release_floor_file_name));
        }
        return names;
    }

    // What must hold whenever the update is not running: the game folder is absent or one
    // complete install, and a version named by the version file or the install record is the
    // one the folder holds. Only the launcher's own fixed names are left beside it. `kills_so_far` is
    // the number of kills the folder has been through.
    void expect_consistent(const Install& install, bool is_signed, std::uint64_t& floor_so_far)
    {
        const Tree game = tree(install.game());
        const bool present = fs::exists(install.game());
        const bool is_old = present && game == old_tree;
        const bool is_new = present && game == new_tree;
        EXPECT_TRUE(!present || is_old || is_new) << "the game folder is neither version";

        const auto label = read_if_present(install.version_file());
        const auto record = read_install_record(install.record_file());
        for (const std::optional<std::string>& named :
            {label, record ? std::optional<std::string>(record->version) : std::nullopt}) {
            if (present && named == old_version) {
                EXPECT_TRUE(is_old) << "the game folder is presented as " << old_version << " but is not";
            }
            if (present && named == new_version) {
                EXPECT_TRUE(is_new) << "the game folder is presented as " << new_version << " but is not";
            }
        }
        if (is_signed) {
            expect_accepted_release_matches(install, label, is_old, floor_so_far);
        }

        const std::set<std::string> launcher_names
            = {"Game Files", new_folder_name, old_folder_name, "gtasa.zip", "gtasa.zip.parts", "Game Files.slv-lock"};
        for (const std::string& name : names_in(install.launcher())) {
            EXPECT_TRUE(launcher_names.contains(name)) << "left in the launcher folder: " << name;
        }
        std::set<std::string> data_names = data_names_of(is_signed);
        data_names.insert(download_record_name);
        // A write of one of them cut short by the kill may leave its temporary file, but the next
        // run deletes it: one at most for each.
        std::map<std::string, int> unfinished_writes;
        for (const std::string& name : names_in(install.data())) {
            const std::string written = name.substr(0, name.find(".tmp-"));
            EXPECT_TRUE(data_names.contains(written)) << "left in the data folder: " << name;
            if (written != name) {
                EXPECT_EQ(++unfinished_writes[written], 1) << "left in the data folder: " << name;
            }
        }
        // At most an old folder, a new one and a package, whatever the number of attempts.
        EXPECT_LE(bytes_below(install.launcher()), old_bytes + 2 * new_bytes + sizes.package);
    }

    // The accepted release, when it reads back, is one the community signed, never ahead of the
    // game folder, and the one the version file names whenever it names one: the release is
    // what the launcher checks the client library and the next release against. The floor never
    // goes down, and once the new release raised it the old one is refused.
    void expect_accepted_release_matches(const Install& install, const std::optional<std::string>& label,
        bool folder_is_old, std::uint64_t& floor_so_far)
    {
        const TrustedRelease kept = read_trusted_release(install.data(), public_key);
        const auto& accepted = kept.accepted;
        if (kept.damaged) {
            // The floor rose and a kill came before the record's write: the next install checks
            // every installed file against the floor's release.
            ++accepted_release_damaged;
        }
        EXPECT_GE(kept.floor, floor_so_far) << "the release floor went down";
        floor_so_far = std::max(floor_so_far, kept.floor);
        if (floor_so_far >= new_release.manifest.release) {
            EXPECT_FALSE(check_release_floor(kept, old_release)) << "the older release would be taken again";
            EXPECT_TRUE(check_release_floor(kept, new_release)) << "the floor's own release would be refused";
        }
        if (accepted) {
            EXPECT_TRUE(accepted->manifest == old_release.manifest || accepted->manifest == new_release.manifest)
                << "the accepted release is none that was published";
            EXPECT_LE(accepted->manifest.release, kept.floor);
            if (folder_is_old) {
                EXPECT_EQ(accepted->manifest.version, old_version) << "the accepted release is ahead of the game";
            }
        }
        if (fs::exists(install.game()) && (label == old_version || label == new_version)) {
            ASSERT_TRUE(accepted) << "the version file names " << *label << " but no accepted release reads back";
            EXPECT_EQ(accepted->manifest.version, *label) << "the accepted release is not the installed version's";
        }
    }

    void expect_fresh_install_of_new(const Install& install, bool is_signed)
    {
        EXPECT_TRUE(tree(install.game()) == new_tree) << "the game folder differs from a fresh install";
        EXPECT_EQ(read_if_present(install.version_file()), new_version);
        const auto record = read_install_record(install.record_file());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->version, new_version);
        EXPECT_EQ(record->files.size(), new_files.size());
        // The folder's lock file stays: removing it could let two installs hold different files.
        EXPECT_EQ(names_in(install.launcher()), (std::set<std::string>{"Game Files", "Game Files.slv-lock"}));
        EXPECT_EQ(names_in(install.data()), data_names_of(is_signed));
        if (is_signed) {
            const TrustedRelease kept = read_trusted_release(install.data(), public_key);
            ASSERT_TRUE(kept.accepted) << "no accepted release after the install";
            EXPECT_TRUE(kept.accepted->manifest == new_release.manifest);
            EXPECT_EQ(kept.floor, new_release.manifest.release);
            EXPECT_FALSE(kept.damaged);
        }
    }

    // A launcher folder as `start` needs it, made from the old version's install.
    void set_up(const Install& install, Start start, bool is_signed)
    {
        fs::create_directories(install.root);
        fs::copy((is_signed ? signed_old_install : old_install).root, install.root, fs::copy_options::recursive);
        if (start == Start::first_install) {
            fs::remove_all(install.game());
            for (const fs::path& file : {install.version_file(), install.record_file(),
                     install.data() / trusted_release_record_name, install.data() / release_floor_file_name}) {
                fs::remove(file);
            }
        } else if (start == Start::whole_over_old_folder) {
            fs::remove(install.record_file());
        }
    }

    // One chain: a launcher folder in `start`'s state, a first kill aimed inside `first`, up to
    // two more aimed at random phases, each run started over what the last one left, and a last
    // run to the end. Every kill is counted where the disk says it landed.
    // `first_share`, when given, is where in `first` the first kill is aimed.
    void walk(Start start, Phase first, bool is_signed, int chain, std::optional<double> first_share = std::nullopt)
    {
        const Install install{work / ("attempt" + std::to_string(chain))};
        set_up(install, start, is_signed);
        std::uniform_real_distribution<double> share(0.0, 1.0);
        std::discrete_distribution<int> any_phase({30, 30, 15, 10, 15});
        const int kills_in_chain = 1 + static_cast<int>(generator() % 3);
        // The floor the chain starts from: the old install's, or none for a first install.
        std::uint64_t floor_so_far = is_signed ? read_trusted_release(install.data(), public_key).floor : 0;
        for (int k = 0; k < kills_in_chain; ++k) {
            if (read_if_present(install.version_file()) == new_version && fs::exists(install.game())) {
                break; // the last kill came after the install was complete: nothing is left to kill
            }
            const double aimed_share = share(generator);
            const KillPoint point{k == 0 ? first : static_cast<Phase>(any_phase(generator)),
                k == 0 && first_share ? *first_share : aimed_share};
            const Start run_start = start_from(install);
            SCOPED_TRACE(std::string("chain ") + std::to_string(chain) + (is_signed ? " (signed)" : "") + ", kill "
                + std::to_string(k) + " in a run of " + start_name(run_start) + ", aimed at "
                + phase_name(point.phase) + " " + std::to_string(point.share));
            const DiskState before = disk_state(install);
            KillPointWatch watch(install, point, sizes, before, is_signed);
            UpdateProcess update(install, nginx.host(), work / "answer.txt", key_for(is_signed));
            if (watch.wait_for(update)) {
                update.kill();
            }
            const int status = update.wait();
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                const DiskState after = disk_state(install);
                const Landing landing = landing_now(install, before, after);
                kills.add(run_start, landing);
                // Inside the accepted release's write: its temporary file there, not yet renamed.
                if (is_signed && write_begun(before, after, trusted_release_record_name)) {
                    ++kills_in_accepted_write;
                }
                ++kill_total;
                EXPECT_NE(landing, Landing::before_the_work) << "the kill landed before the run did anything";
            } else {
                ++finished_first;
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "status " << status << ": " << test::read_file(work / "answer.txt");
            }
            expect_consistent(install, is_signed, floor_so_far);
            if (HasFailure()) {
                return;
            }
        }

        SCOPED_TRACE(std::string("chain ") + std::to_string(chain) + ", last run");
        const std::string answer = run_to_end(install, is_signed);
        EXPECT_TRUE(answer == package_installed_message || answer == already_up_to_date_message) << answer;
        expect_fresh_install_of_new(install, is_signed);
        if (!HasFailure()) {
            fs::remove_all(install.root);
        }
    }

    // Kills by start and phase as they landed, one line for each start.
    std::string summary(std::uint32_t seed, int chains, int signed_chains, double seconds) const
    {
        std::ostringstream text;
        text << "kill summary (seed " << seed << "): " << kill_total << " kills in " << chains << " chains ("
             << signed_chains << " with a release key), " << finished_first << " runs ended before their kill point, "
             << static_cast<int>(seconds + 0.5) << " s\n";
        for (const Start start : all_starts) {
            text << "  " << start_name(start) << ":";
            for (const Phase phase : all_phases) {
                text << " " << phase_name(phase) << " ";
                if (reachable(start, phase)) {
                    text << kills.at(start, landing_in(phase));
                } else {
                    text << "(unreachable) " << kills.at(start, landing_in(phase));
                }
                text << ",";
            }
            text << " before the work " << kills.at(start, Landing::before_the_work) << ", after the work "
                 << kills.at(start, Landing::after_the_work) << "\n";
        }
        text << "  with the release key: " << kills_in_accepted_write
             << " kills landed inside the accepted release's write, " << accepted_release_damaged
             << " left a floor without its record\n";
        return text.str();
    }

    test::TempFolder work;
    test::NginxServer nginx;
    Files old_files = first_version();
    Files new_files = second_version();
    std::string old_package = make_package(old_files);
    std::string new_package = make_package(new_files);
    Tree old_tree = full_install_of(old_package);
    Tree new_tree = full_install_of(new_package);
    std::uint64_t old_bytes = file_bytes(old_tree);
    std::uint64_t new_bytes = file_bytes(new_tree);
    Sizes sizes;

    const MinisignKeyFiles key_files = make_minisign_key_pair().value();
    const MinisignSecretKey secret_key = parse_minisign_secret_key(key_files.secret_key).value();
    const MinisignPublicKey public_key = parse_minisign_public_key(key_files.public_key).value();
    const fs::path key_file = work / "release.pub";
    const std::string client_library = "MZ" + test::random_bytes(20'000, 9);
    SignedRelease old_release;
    SignedRelease new_release;
    // The old version, installed once by the update itself without and with the release key,
    // copied for every chain.
    const Install old_install{work / "old"};
    const Install signed_old_install{work / "old-signed"};

    std::mt19937 generator;
    KillCount kills;
    int kill_total = 0;
    int finished_first = 0; // runs that ended before their kill point came
    int kills_in_accepted_write = 0; // kills that left the accepted release's write unfinished
    int accepted_release_damaged = 0; // kills after which a floor was kept without its record
};

TEST_F(UpdateCrashTest, AnUpdateKilledAnywhereLeavesTheOldGameOrNoneAndTheNextRunsFinishIt)
{
    std::uint32_t seed = 20261216;
    if (const char* given = std::getenv("SLV_CRASH_SEED"); given != nullptr && *given != '\0') {
        seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    }
    std::cout << "seed " << seed << " (SLV_CRASH_SEED sets another)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    generator.seed(seed);
    const auto started = std::chrono::steady_clock::now();

    old_release = publish(old_version, old_package, 1);
    for (const auto& [install, is_signed] : {std::pair{&old_install, false}, std::pair{&signed_old_install, true}}) {
        fs::create_directories(install->launcher());
        ASSERT_EQ(run_to_end(*install, is_signed), package_installed_message);
        ASSERT_TRUE(tree(install->game()) == old_tree);
    }
    new_release = publish(new_version, new_package, 2);

    // Every reachable pair is walked once, half of them with the release key; the pairs that no
    // kill landed in yet are walked again, up to a bound.
    constexpr int walks_at_most = 5;
    int chains = 0;
    int signed_chains = 0;
    for (int walk_round = 0; walk_round < walks_at_most; ++walk_round) {
        for (const Start start : all_starts) {
            for (const Phase phase : all_phases) {
                if (!reachable(start, phase) || (walk_round > 0 && kills.at(start, landing_in(phase)) > 0)) {
                    continue;
                }
                const bool is_signed = (static_cast<std::uint32_t>(chains) + seed) % 2 == 1;
                walk(start, phase, is_signed, chains);
                ++chains;
                signed_chains += is_signed ? 1 : 0;
                if (HasFailure()) {
                    std::cout << summary(seed, chains, signed_chains, 0) << std::flush;
                    return;
                }
            }
        }
    }

    // With the key, chains whose first kill is aimed inside the accepted release's write (the
    // third of the record phase's four moments), until one lands there, up to the bound.
    constexpr double accepted_write_share = 0.6;
    for (int attempt = 0; attempt < walks_at_most && kills_in_accepted_write == 0; ++attempt) {
        walk(all_starts[static_cast<std::size_t>(attempt) % all_starts.size()], Phase::record, true, chains,
            accepted_write_share);
        ++chains;
        ++signed_chains;
        if (HasFailure()) {
            std::cout << summary(seed, chains, signed_chains, 0) << std::flush;
            return;
        }
    }
    EXPECT_GE(kills_in_accepted_write, 1) << "no kill landed inside the accepted release's write";

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string report = summary(seed, chains, signed_chains, seconds);
    std::cout << report << std::flush;
    RecordProperty("kill_summary", report);
    for (const Start start : all_starts) {
        for (const Phase phase : all_phases) {
            const int landed = kills.at(start, landing_in(phase));
            if (reachable(start, phase)) {
                EXPECT_GE(landed, 1) << "no kill landed in " << phase_name(phase) << " of a " << start_name(start)
                                     << " in " << chains << " chains";
            } else {
                EXPECT_EQ(landed, 0) << "a kill landed in " << phase_name(phase) << " of a " << start_name(start)
                                     << ", which no run was thought to reach";
            }
        }
    }
}

} // namespace
} // namespace slv
