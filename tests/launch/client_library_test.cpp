// The client library before a start (restore or download) and the swap watch after it.
#include <gtest/gtest.h>

#include <thread>

#include "launch/client_library.h"
#include "platform/sha256.h"
#include "tests/launch/launch_fixture.h"
#include "tests/support/dummy_process.h"
#include "tests/support/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/test_deployment.h"

namespace slv::test {
namespace {

namespace fs = std::filesystem;

// As long as `genuine_samp_dll()` but all zeros, so the two differ in content and not in size.
std::string placeholder()
{
    return std::string(2199552, '\0');
}

// GoogleTest makes a new fixture, and so a new folder, for each test. The cases looped over inside
// one test share that folder and must clear it themselves.
class ClientLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { clear_proxy_environment(); }

    fs::path dll() const { return m_dir / "samp.dll"; }
    fs::path backup() const { return m_dir / "SA.GPS.dll"; }

    TempFolder m_dir;
};

// Each row sets up the library and its backup, runs `ensure_samp_dll` against a local server, then
// checks the result text, both files and the number of requests. The request count tells a restore
// (0) from a download (1).
TEST_F(ClientLibraryTest, RestoresOrDownloadsWhatIsNotReady)
{
    const std::string genuine = genuine_samp_dll();
    // Differs from `genuine` in content, so the bytes found afterwards show whether the library
    // came from the disk or from the server. At 2199554 bytes it is also two longer, and is still
    // accepted as a download.
    const std::string other_genuine = "MZ" + std::string(2199552, 'x');
    struct Case {
        const char* name;
        std::optional<std::string> dll;
        std::optional<std::string> backup;
        int status;
        std::string body;
        const char* result;
        std::optional<std::string> dll_after; // none: no file
        std::optional<std::string> backup_after;
        std::size_t requests;
    };
    // A backup is used only when the library is a placeholder: with 100 bytes of 'z' in its place,
    // the valid backup stays where it is and one request is made. A restore uses the backup up, so
    // `backup_after` is empty there.
    const Case cases[] = {
        {"ready as it is", genuine, std::nullopt, 200, other_genuine, "ok", genuine, std::nullopt, 0},
        {"one byte short", genuine.substr(0, genuine.size() - 1), std::nullopt, 200, other_genuine, "ok",
            other_genuine, std::nullopt, 1},
        {"placeholder with backup", placeholder(), genuine, 200, other_genuine, "ok", genuine, std::nullopt,
            0},
        {"placeholder without backup", placeholder(), std::nullopt, 200, other_genuine, "ok", other_genuine,
            std::nullopt, 1},
        {"not a placeholder: no restore", std::string(100, 'z'), genuine, 200, other_genuine, "ok",
            other_genuine, genuine, 1},
        {"missing", std::nullopt, std::nullopt, 200, other_genuine, "ok", other_genuine, std::nullopt, 1},
        {"404 leaves the file", std::string(100, 'z'), std::nullopt, 404, "gone", "Failed to Start.",
            std::string(100, 'z'), std::nullopt, 1},
        {"an HTML page is removed", std::nullopt, std::nullopt, 200, "<html>down</html>",
            "samp.dll download incomplete or invalid.", std::nullopt, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `remove` just returns false for a file that is not there, so the first case needs no
        // special treatment.
        fs::remove(dll());
        fs::remove(backup());
        if (c.dll) {
            write_file(dll(), *c.dll);
        }
        if (c.backup) {
            write_file(backup(), *c.backup);
        }
        // A new server for each case starts the request count from zero.
        HttpsTestServer server;
        server.serve("/PC-Update1.5/samp.dll", c.body, "application/octet-stream", c.status);
        server.start();

        EXPECT_EQ(outcome(ensure_samp_dll(test_deployment(server.host()), dll())), c.result);
        // Comparing optionals checks presence and content at once: a missing file equals only
        // `nullopt`.
        EXPECT_EQ(fs::exists(dll()) ? std::optional(read_file(dll())) : std::nullopt, c.dll_after);
        EXPECT_EQ(fs::exists(backup()) ? std::optional(read_file(backup())) : std::nullopt, c.backup_after);
        EXPECT_EQ(server.requests().size(), c.requests);
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.target, "/PC-Update1.5/samp.dll");
        }
    }
}

// With an expected size and hash given, looking like a valid library is no longer enough. The rows
// put the wrong library on disk, in the backup and on the server in turn.
TEST_F(ClientLibraryTest, ASignedReleaseDecidesWhichLibraryMayStand)
{
    const std::string genuine = genuine_samp_dll();
    // Two letters plus 2199550 bytes give exactly the genuine size, so neither the "MZ" start nor
    // the length tells it apart; only the hash does.
    const std::string impostor = "MZ" + std::string(genuine.size() - 2, 'e'); // ready, but not the release's
    const SignedFile expected{"samp.dll", genuine.size(), platform::sha256(genuine)};
    struct Case {
        const char* name;
        std::optional<std::string> dll;
        std::optional<std::string> backup;
        std::string served;
        const char* result;
        std::optional<std::string> dll_after;
        std::size_t requests;
    };
    // The first two rows serve the impostor, so a needless download would show up as an error as
    // well as in the request count. In the last row a refused download must leave no library at
    // all.
    const Case cases[] = {
        {"the release's library, no network", genuine, std::nullopt, impostor, "ok", genuine, 0},
        {"restored from its backup and checked", placeholder(), genuine, impostor, "ok", genuine, 0},
        {"replaced on disk: fetched again", impostor, std::nullopt, genuine, "ok", genuine, 1},
        {"a backup replaced on disk: fetched again", placeholder(), impostor, genuine, "ok", genuine, 1},
        {"the server's library is not the release's", impostor, std::nullopt, impostor,
            "The downloaded samp.dll failed its signature check, so it was not used.", impostor, 1},
        {"missing, and the server's is not the release's", std::nullopt, std::nullopt, impostor,
            "The downloaded samp.dll failed its signature check, so it was not used.", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dll());
        fs::remove(backup());
        if (c.dll) {
            write_file(dll(), *c.dll);
        }
        if (c.backup) {
            write_file(backup(), *c.backup);
        }
        // What a launch killed during its fetch leaves.
        write_file(m_dir / "samp.dll.slv-new", "MZ" + std::string(1000, 'k'));
        HttpsTestServer server;
        server.serve("/PC-Update1.5/samp.dll", c.served, "application/octet-stream", 200);
        server.start();

        EXPECT_EQ(outcome(ensure_samp_dll(test_deployment(server.host()), dll(), expected)), c.result);
        EXPECT_EQ(fs::exists(dll()) ? std::optional(read_file(dll())) : std::nullopt, c.dll_after);
        EXPECT_EQ(server.requests().size(), c.requests);
        // Nothing unchecked is left beside it either, nor what a killed launch left.
        EXPECT_FALSE(fs::exists(m_dir / "samp.dll.slv-new"));
    }
}

// The game process exists before the watch starts, and the watch's number equals `generation`, so
// nothing holds back the swap.
TEST_F(ClientLibraryTest, SwapWatchMovesTheLibraryAsideOnceTheGameRuns)
{
    write_file(dll(), genuine_samp_dll());
    std::atomic<std::uint64_t> generation{1};
    DummyProcess game(m_dir.path(), "gta_sa.exe");
    std::thread watch([&] {
        run_library_swap(dll(), 1, generation, own_children_snapshot,
            {std::chrono::milliseconds(50), std::chrono::milliseconds(300)});
    });
    // The watch returns by itself after the swap; joining first means the files are read only when
    // it has finished with them.
    watch.join();
    EXPECT_EQ(read_file(dll()), placeholder());
    EXPECT_EQ(read_file(backup()), genuine_samp_dll());
    // The two checks must disagree here: the zero-filled file is recognised as a placeholder, and
    // for that reason does not count as ready.
    EXPECT_TRUE(is_samp_dll_placeholder(dll()));
    EXPECT_FALSE(samp_dll_ready(dll()));
}

// Covers both ways a watch can be outdated: `generation` changes while it is waiting, or has
// already changed when it is called. An atomic cannot be copied, so the running watch sees the
// increment made by this thread.
TEST_F(ClientLibraryTest, ALaterLaunchStopsAnEarlierWatchWithoutTouchingAnything)
{
    write_file(dll(), genuine_samp_dll());
    std::atomic<std::uint64_t> generation{1};
    std::thread watch([&] {
        run_library_swap(dll(), 1, generation, own_children_snapshot,
            {std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
    });
    // Gives the thread time to begin waiting. No game runs yet, so it has no reason to swap the
    // library meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++generation;
    // Returns only if the watch notices that 1 is no longer the current number, since no game has
    // appeared to end its wait. Starting the game after this keeps the first watch from ever
    // seeing it.
    watch.join();
    DummyProcess game(m_dir.path(), "gta_sa.exe");
    // The watch of generation 1 sees the game now, yet a newer launch owns the library.
    run_library_swap(dll(), 1, generation, own_children_snapshot);
    // The library still in place and no backup beside it show that neither call began the swap.
    EXPECT_EQ(read_file(dll()), genuine_samp_dll());
    EXPECT_FALSE(fs::exists(backup()));
}

} // namespace
} // namespace slv::test
