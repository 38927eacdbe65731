// The launcher's own page in the real window, at rest: its animations run while the window is
// shown and no game runs, and all of them stop (with the video) while a process named like the
// game runs, as the launcher's running monitor reports it, or while the window is hidden; they
// run again afterwards. Left untouched for a while, the page calms down until the pointer moves.
// Also how the window tells a GPU from a software rasteriser, and what it finds on this
// machine's virtual screen.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/deployment_settings.h"
#include "guard/game_running_monitor.h"
#include "shell/command_dispatcher.h"
#include "shell/embedded_assets.h"
#include "shell/gtk/gl_probe.h"
#include "shell/gtk/launcher_window.h"
#include "shell/worker_pool.h"
#include "tests/shell/window_test_support.h"
#include "tests/support/dummy_process.h"
#include "tests/support/temp_folder.h"

namespace slv {
namespace {

using namespace std::chrono_literals;

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        while (g_main_context_pending(nullptr)) {
            g_main_context_iteration(nullptr, FALSE);
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Evaluates `expression` in the page and returns its JSON text ("" when it failed).
std::string page_value(WebKitWebView* view, const std::string& expression)
{
    struct Outcome {
        bool done = false;
        std::string json;
    };
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_evaluate_javascript(
        view, ("JSON.stringify(" + expression + ")").c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
            JSCValue* value
                = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value != nullptr) {
                gchar* text = jsc_value_to_string(value);
                (*out)->json = text != nullptr ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            (*out)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    spin_until([&] { return outcome->done; }, 10s);
    return outcome->json;
}

// What moves on the page: whether it counts itself still, how many of its endless animations
// (the logo's glow, PLAY's glow, the gallery strip) are set to run, how far the logo's glow has
// got, whether the video is paused and whether the page is hidden.
constexpr const char* motion_expression
    = "{ still: document.documentElement.classList.contains('is-still'),"
      "  running: [[document.querySelector('.panel-logo .logo-glow'), null],"
      "            [document.getElementById('play-button'), '::before'],"
      "            [document.getElementById('gallery-track'), null]]"
      "    .filter(([e, p]) => getComputedStyle(e, p).animationPlayState === 'running').length,"
      "  glow: document.querySelector('.panel-logo .logo-glow').getAnimations()[0].currentTime,"
      "  videoPaused: document.getElementById('promo-video').paused,"
      "  hidden: document.hidden }";

struct Motion {
    bool still = false;
    int running = -1;
    double glow = -1;
    bool video_paused = false;
    bool hidden = false;
    bool advancing = false; // the glow moved on between two looks
};

Motion look_once(WebKitWebView* view)
{
    const Json value = Json::parse(page_value(view, motion_expression), nullptr, false);
    Motion m;
    if (value.is_object()) {
        m.still = value.value("still", false);
        m.running = value.value("running", -1);
        m.glow = value.value("glow", -1.0);
        m.video_paused = value.value("videoPaused", false);
        m.hidden = value.value("hidden", false);
    }
    return m;
}

// Two looks 600 ms apart: long enough for several of the page's animation steps.
Motion motion(WebKitWebView* view)
{
    const Motion first = look_once(view);
    spin_until([] { return false; }, 600ms);
    Motion second = look_once(view);
    second.advancing = second.glow != first.glow;
    return second;
}

// What a player's pointer does to a page that has calmed down: stirs it.
Motion stirred_motion(WebKitWebView* view)
{
    page_value(view, "document.dispatchEvent(new Event('pointermove'))");
    return motion(view);
}

std::string describe(const Motion& m)
{
    return "still " + std::to_string(m.still) + ", running " + std::to_string(m.running) + ", advancing "
        + std::to_string(m.advancing) + ", video paused " + std::to_string(m.video_paused) + ", hidden "
        + std::to_string(m.hidden);
}

bool all_still(const Motion& m)
{
    return m.still && m.running == 0 && !m.advancing && m.video_paused;
}

bool moving(const Motion& m)
{
    // The strip also pauses under the pointer, wherever the virtual screen put it.
    return !m.still && m.running >= 2 && m.advancing;
}

class WindowIdleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!test::have_display()) {
            GTEST_FAIL() << test::no_display_message;
        }
        const auto ready = init_window_toolkit();
        ASSERT_TRUE(ready) << ready.error();
    }

    void SetUp() override
    {
        if (!test::have_display()) {
            GTEST_FAIL() << test::no_display_message;
        }
    }

    // The launcher's own page in the launcher's window, past its splash.
    void open_launcher_page()
    {
        dispatcher.register_get_saved_ucp([] { return std::optional<std::string>(); });
        dispatcher.register_get_samp_server_population(
            []() -> Result<Json> { return fail("UDP: Connection refused"); });
        dispatcher.register_download_gta_sa(
            [](EventSink&) -> Result<std::string> { return fail("not here"); });
        dispatcher.register_launch_samp(
            [](const std::string&, EventSink&) -> Result<std::string> { return fail("not here"); });
        WindowOptions options;
        options.assets = launcher_page_assets();
        options.page = builtin_deployment().page;
        auto created = LauncherWindow::create(dispatcher, std::move(options));
        ASSERT_TRUE(created) << created.error();
        window = std::move(*created);
        ASSERT_TRUE(spin_until([&] {
            return page_value(web_view_of(*window), "!document.getElementById('splash')") == "true";
        })) << "the splash did not end";
    }

    WorkerPool pool{2};
    CommandDispatcher dispatcher{pool};
    std::unique_ptr<LauncherWindow> window;
};

TEST_F(WindowIdleTest, AnimationsStopWhileTheGameRunsOrTheWindowIsHiddenAndResumeAfter)
{
    open_launcher_page();
    WebKitWebView* view = web_view_of(*window);
    ASSERT_TRUE(spin_until([&] { return moving(stirred_motion(view)); }, 5s))
        << "at rest: " << describe(motion(view));

    // The launcher's own running monitor, looking at the real process list.
    std::jthread monitor(
        [sink = window->events()](const std::stop_token& stop) { game_running_monitor(*sink, stop, 200ms); });
    {
        test::TempFolder folder;
        test::DummyProcess game(folder.path(), "gta_sa.exe");
        EXPECT_TRUE(spin_until([&] { return all_still(motion(view)); }, 10s))
            << "with the game running: " << describe(motion(view));
    }
    EXPECT_TRUE(spin_until([&] { return moving(stirred_motion(view)); }, 10s))
        << "after the game: " << describe(motion(view));
    monitor.request_stop();

    // A hidden window (a minimised one is hidden to the page too) shows nothing.
    gtk_widget_hide(GTK_WIDGET(gtk_window_of(*window)));
    EXPECT_TRUE(spin_until(
        [&] {
            const Motion m = motion(view);
            return m.hidden && all_still(m);
        },
        10s))
        << "hidden: " << describe(motion(view));
    gtk_widget_show(GTK_WIDGET(gtk_window_of(*window)));
    EXPECT_TRUE(spin_until([&] { return moving(stirred_motion(view)); }, 10s))
        << "shown again: " << describe(motion(view));

    // Left untouched, the page calms down after its quiet time; the pointer stirs it again.
    EXPECT_TRUE(spin_until(
        [&] {
            const Motion m = motion(view);
            return !m.still && !m.advancing;
        },
        40s))
        << "untouched: " << describe(motion(view));
    EXPECT_TRUE(spin_until([&] { return moving(stirred_motion(view)); }, 10s))
        << "stirred: " << describe(motion(view));
}

TEST(GlRendererTest, SoftwareRasterisersAreToldFromGpus)
{
    const struct {
        const char* renderer;
        GlRenderer expected;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", GlRenderer::software},
        {"Software Rasterizer", GlRenderer::software},
        {"softpipe", GlRenderer::software},
        {"Mesa DRI swrast", GlRenderer::software},
        {"Google SwiftShader", GlRenderer::software},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", GlRenderer::hardware},
        {"AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49)", GlRenderer::hardware},
        {"NVIDIA GeForce GTX 1050/PCIe/SSE2", GlRenderer::hardware},
        {"", GlRenderer::unusable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_gl_renderer(c.renderer), c.expected) << c.renderer;
    }
}

// The virtual screen draws GL with Mesa's software rasteriser.
TEST(GlRendererTest, TheVirtualScreenDrawsGlInSoftware)
{
    if (!test::have_display()) {
        GTEST_FAIL() << test::no_display_message;
    }
    EXPECT_EQ(probe_display_gl(), GlRenderer::software);
}

} // namespace
} // namespace slv
