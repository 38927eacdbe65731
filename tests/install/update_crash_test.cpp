// The package update killed with SIGKILL while it runs: a separate process running the real
// update (update_crash_helper) against a real nginx is ended at points spread over a first
// install, a whole-package install over an old game folder and an update by difference (the
// download, the unpacking beside the game folder, the swap), and started again. After every kill
// the game folder is absent or a complete install, and what the version file and the install
// record name is what the folder holds; attempts leave nothing behind that grows; the last run
// leaves what a fresh full install of the new version leaves, byte for byte.
//
// The kill points come from a seeded generator (SLV_CRASH_SEED overrides the seed). Each one is a
// state the test can see in the folders (bytes downloaded, entries in the new folder, entries of
// the old one left to delete, the record written); the test wakes on inotify events and kills as
// soon as it sees the state, so the kill lands there or a little later.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/game_package.h"
#include "install/install_record.h"
#include "install/package_update.h"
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

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

std::size_t count_in(const fs::path& folder)
{
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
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

std::optional<std::string> read_if_present(const fs::path& file)
{
    if (!fs::is_regular_file(file)) {
        return std::nullopt;
    }
    return test::read_file(file);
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
    fs::path version_file() const { return data() / "gta_installed_version.cfg"; }
    fs::path record_file() const { return data() / "gta_installed_package.json"; }
};

// The helper running the update in a process of its own, its answer written to `output`.
class UpdateProcess {
public:
    UpdateProcess(const Install& install, const std::string& host, const fs::path& output)
    {
        const std::string launcher = install.launcher().string();
        const std::string appdata = install.appdata().string();
        const std::string ca = test::test_pki().ca_file().string();
        const std::string out = output.string();
        std::vector<char*> argv = {const_cast<char*>(SLV_UPDATE_CRASH_HELPER),
            const_cast<char*>(launcher.c_str()), const_cast<char*>(appdata.c_str()),
            const_cast<char*>(host.c_str()), const_cast<char*>(ca.c_str()), nullptr};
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

// ---- kill points

enum class Phase { download, unpack, swap, record, cleanup };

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
        return "cleanup";
    }
    return "?";
}

// A state to kill the update at: `share` of the phase's work done.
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

// Wakes on changes in the launcher's folders and says when the kill point's state is reached.
class KillPointWatch {
public:
    KillPointWatch(const Install& install, KillPoint point, const Sizes& sizes)
        : m_install(install)
        , m_point(point)
        , m_sizes(sizes)
        , m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd < 0) {
            throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
        }
        watch(install.launcher());
        watch(install.data());
        m_package_base = size_of(install.package());
    }
    KillPointWatch(const KillPointWatch&) = delete;
    KillPointWatch& operator=(const KillPointWatch&) = delete;
    ~KillPointWatch() { ::close(m_fd); }

    // True when the update reached the state, false when it ended first.
    bool wait_for(UpdateProcess& update)
    {
        for (;;) {
            // Folders made since the last look are watched before they are looked at, so that no
            // change in them goes unseen.
            watch(m_install.new_folder());
            watch(m_install.old_folder());
            if (reached()) {
                return true;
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
    void watch(const fs::path& folder)
    {
        (void)::inotify_add_watch(m_fd, folder.c_str(),
            IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ONLYDIR);
    }

    static std::uint64_t part_of(double share, std::uint64_t whole)
    {
        return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(share * static_cast<double>(whole)));
    }

    bool reached()
    {
        switch (m_point.phase) {
        case Phase::download: {
            // A whole download may continue an earlier one or start over; count what this run adds.
            const std::uint64_t package = size_of(m_install.package());
            if (package < m_package_base) {
                m_package_base = 0;
            }
            return package - m_package_base >= part_of(m_point.share, m_sizes.package)
                || size_of(m_install.parts()) >= part_of(m_point.share, m_sizes.changes);
        }
        case Phase::unpack:
            return count_in(m_install.new_folder()) >= part_of(m_point.share, m_sizes.new_entries);
        case Phase::swap:
            // The new folder complete and the installed version withdrawn, the renames about to come.
            return read_if_present(m_install.version_file()) == "";
        case Phase::cleanup:
            // The installed folder set aside and being deleted: kill with this share of it gone.
            return fs::exists(m_install.old_folder())
                && count_in(m_install.old_folder()) + part_of(m_point.share, m_sizes.old_entries)
                <= m_sizes.old_entries + 1;
        case Phase::record: {
            const auto record = read_install_record(m_install.record_file());
            return record && record->version == new_version;
        }
        }
        return false;
    }

    const Install& m_install;
    KillPoint m_point;
    Sizes m_sizes;
    int m_fd;
    std::uint64_t m_package_base = 0;
};

// ---- the test

class ClearProxy : public ::testing::Environment {
public:
    void SetUp() override { test::clear_proxy_environment(); }
};
[[maybe_unused]] const auto* const proxy_cleared = ::testing::AddGlobalTestEnvironment(new ClearProxy);

enum class Start { no_game_folder, old_folder_without_record, old_install };

const char* start_name(Start start)
{
    switch (start) {
    case Start::no_game_folder:
        return "first install";
    case Start::old_folder_without_record:
        return "whole package over an old folder";
    case Start::old_install:
        return "update by difference";
    }
    return "?";
}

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
    }

    void publish(const char* version, const std::string& package)
    {
        test::write_file(nginx.root() / "PC-Update1.5" / "version_gta.txt", version);
        test::write_file(nginx.root() / "PC-Update1.5" / "gtasa.zip", package);
    }

    // Runs the update to its end; its answer.
    std::string run_to_end(const Install& install)
    {
        const fs::path output = work / "answer.txt";
        UpdateProcess update(install, nginx.host(), output);
        const int status = update.wait();
        std::string answer = test::read_file(output);
        while (!answer.empty() && answer.back() == '\n') {
            answer.pop_back();
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << answer;
        return answer;
    }

    // What must hold whenever the update is not running: the game folder is absent or one
    // complete install, and a version named by the version file or the install record is the
    // one the folder holds. Only the launcher's own fixed names are left beside it.
    void expect_consistent(const Install& install)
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

        const std::set<std::string> launcher_names
            = {"Game Files", new_folder_name, old_folder_name, "gtasa.zip", "gtasa.zip.parts"};
        for (const std::string& name : names_in(install.launcher())) {
            EXPECT_TRUE(launcher_names.contains(name)) << "left in the launcher folder: " << name;
        }
        const std::set<std::string> data_names
            = {"gta_installed_version.cfg", "gta_installed_package.json", "gta_download.json"};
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

    void expect_fresh_install_of_new(const Install& install)
    {
        EXPECT_TRUE(tree(install.game()) == new_tree) << "the game folder differs from a fresh install";
        EXPECT_EQ(read_if_present(install.version_file()), new_version);
        const auto record = read_install_record(install.record_file());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->version, new_version);
        EXPECT_EQ(record->files.size(), new_files.size());
        EXPECT_EQ(names_in(install.launcher()), std::set<std::string>{"Game Files"});
        EXPECT_EQ(names_in(install.data()),
            (std::set<std::string>{"gta_installed_version.cfg", "gta_installed_package.json"}));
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
};

TEST_F(UpdateCrashTest, AnUpdateKilledAnywhereLeavesTheOldGameOrNoneAndTheNextRunsFinishIt)
{
    std::uint32_t seed = 20261216;
    if (const char* given = std::getenv("SLV_CRASH_SEED")) {
        seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    // The old version, installed once by the update itself, copied for every attempt.
    const Install old_install{work / "old"};
    fs::create_directories(old_install.launcher());
    publish(old_version, old_package);
    ASSERT_EQ(run_to_end(old_install), package_installed_message);
    ASSERT_TRUE(tree(old_install.game()) == old_tree);
    publish(new_version, new_package);

    constexpr int kills_wanted = 24;
    constexpr int chains_at_most = 60;
    std::map<std::string, int> landed; // by start and phase
    int kills = 0;
    int finished_first = 0; // runs that ended before their kill point's state came
    std::uniform_real_distribution<double> share(0.0, 1.0);
    std::discrete_distribution<int> phase({30, 30, 15, 10, 15});
    for (int chain = 0; chain < chains_at_most && kills < kills_wanted; ++chain) {
        const auto start = static_cast<Start>(chain % 3);
        const Install install{work / ("attempt" + std::to_string(chain))};
        fs::create_directories(install.root);
        fs::copy(old_install.root, install.root, fs::copy_options::recursive);
        if (start == Start::no_game_folder) {
            fs::remove_all(install.game());
            fs::remove(install.version_file());
            fs::remove(install.record_file());
        } else if (start == Start::old_folder_without_record) {
            fs::remove(install.record_file());
        }

        // One to three kills in a row, each run started over what the last one left.
        const int kills_in_chain = 1 + static_cast<int>(random() % 3);
        for (int k = 0; k < kills_in_chain; ++k) {
            const KillPoint point{static_cast<Phase>(phase(random)), share(random)};
            SCOPED_TRACE(std::string(start_name(start)) + ", attempt " + std::to_string(chain) + ", kill "
                + std::to_string(k) + " at " + phase_name(point.phase) + " " + std::to_string(point.share));
            KillPointWatch watch(install, point, sizes);
            UpdateProcess update(install, nginx.host(), work / "answer.txt");
            if (watch.wait_for(update)) {
                update.kill();
            }
            const int status = update.wait();
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                ++kills;
                ++landed[std::string(start_name(start)) + ", " + phase_name(point.phase)];
            } else {
                ++finished_first;
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "status " << status << ": " << test::read_file(work / "answer.txt");
            }
            expect_consistent(install);
            if (HasFailure()) {
                return;
            }
        }

        SCOPED_TRACE(std::string(start_name(start)) + ", attempt " + std::to_string(chain) + ", last run");
        const std::string answer = run_to_end(install);
        EXPECT_TRUE(answer == package_installed_message || answer == already_up_to_date_message) << answer;
        expect_fresh_install_of_new(install);
        if (HasFailure()) {
            return;
        }
        fs::remove_all(install.root);
    }

    std::ostringstream report;
    for (const auto& [where, n] : landed) {
        report << "  " << where << ": " << n << "\n";
    }
    std::cout << kills << " kills landed (seed " << seed << "), " << finished_first
              << " runs ended before their kill point:\n"
              << report.str();
    EXPECT_GE(kills, 20) << report.str();
}

} // namespace
} // namespace slv
