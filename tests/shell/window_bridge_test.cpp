// The bridge in the real web view: a test page packed like the launcher's own page, commands
// answered by a real dispatcher, events sent from worker threads, and the ways a foreign page
// might try to reach the bridge.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "admin/release_tools.h"
#include "install/launcher_release.h"
#include "install/package_update.h"
#include "process/process_control.h"
#include "shell/command_dispatcher.h"
#include "core/deployment_settings.h"
#include "shell/content_security_policy.h"
#include "shell/embedded_assets.h"
#include "shell/gtk/launcher_window.h"
#include "shell/worker_pool.h"
#include "tests/shell/window_test_support.h"
#include "tests/support/dummy_process.h"
#include "tests/support/https_test_server.h"
#include "tests/support/launcher_release.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_deployment.h"

namespace slv {

std::span<const EmbeddedAsset> window_test_page_assets();

namespace {

using namespace std::chrono_literals;

// Runs the GTK main loop until `done` holds or `limit` has passed.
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
        if (!done()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    return true;
}

void spin_for(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    spin_until([&] { return std::chrono::steady_clock::now() > end; }, time + 1s);
}

struct ScriptOutcome {
    bool done = false;
    Json value;
    std::string error;
};

// Runs `body` as an async function in the page's own world and returns its (awaited) value.
Json run_js(WebKitWebView* view, const std::string& body)
{
    auto outcome = std::make_shared<ScriptOutcome>();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<ScriptOutcome>> out(
                static_cast<std::shared_ptr<ScriptOutcome>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                (*out)->error = error != nullptr ? error->message : "no value";
                g_clear_error(&error);
            } else {
                if (!jsc_value_is_undefined(value)) {
                    gchar* json = jsc_value_to_json(value, 0);
                    (*out)->value = Json::parse(json != nullptr ? json : "null", nullptr, false);
                    g_free(json);
                }
                g_object_unref(value);
            }
            (*out)->done = true;
        },
        new std::shared_ptr<ScriptOutcome>(outcome));
    if (!spin_until([&] { return outcome->done; })) {
        ADD_FAILURE() << "script did not finish: " << body;
        return nullptr;
    }
    EXPECT_EQ(outcome->error, "") << body;
    return outcome->value;
}

// A TCP listener on 127.0.0.1 that counts the requests it receives: connections that send
// something. (WebKit may open a connection ahead of a navigation that it then refuses; such a
// connection carries nothing.)
class CountingServer {
public:
    CountingServer()
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(m_socket, 16) != 0
            || getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_socket, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    const int client = accept(m_socket, nullptr, nullptr);
                    if (client >= 0) {
                        pollfd c{client, POLLIN, 0};
                        char byte = 0;
                        if (poll(&c, 1, 1000) > 0 && recv(client, &byte, 1, 0) == 1) {
                            ++m_requests;
                        }
                        close(client);
                    }
                }
            }
        });
    }
    CountingServer(const CountingServer&) = delete;
    CountingServer& operator=(const CountingServer&) = delete;
    ~CountingServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_socket);
    }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    [[nodiscard]] int requests() const { return m_requests; }

private:
    int m_socket = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

class WindowBridgeTest : public ::testing::Test {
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
        dispatcher.register_get_saved_ucp([] { return std::optional<std::string>("Ali Baba"); });
        dispatcher.register_get_samp_server_population(
            []() -> Result<Json> { return fail("UDP: Connection refused"); });
        dispatcher.register_download_gta_sa([](EventSink& page) -> Result<std::string> {
            for (int percent = 0; percent <= 100; ++percent) {
                emit_gta_progress(page, percent);
            }
            return "Solvane Roleplay downloaded/updated successfully.";
        });
        dispatcher.register_launch_samp([](const std::string& name, EventSink& page) -> Result<std::string> {
            emit_play_status(page, "Checking files game...");
            return fail("Invalid UCP name: [" + name + "]");
        });
    }

    void open(WindowOptions options = {})
    {
        options.assets = window_test_page_assets();
        options.page.tiktok_handle = "@tester";
        auto loaded = std::make_shared<bool>(false);
        auto user_loaded = options.on_page_loaded;
        options.on_page_loaded = [loaded, user_loaded] {
            *loaded = true;
            if (user_loaded) {
                user_loaded();
            }
        };
        auto created = LauncherWindow::create(dispatcher, std::move(options));
        ASSERT_TRUE(created) << created.error();
        window = std::move(*created);
        ASSERT_TRUE(spin_until([&] { return *loaded; })) << "the test page did not load";
    }

    // The launcher's own page, as players see it.
    void open_launcher_page()
    {
        WindowOptions options;
        options.assets = launcher_page_assets();
        options.page = builtin_deployment().page;
        auto loaded = std::make_shared<bool>(false);
        options.on_page_loaded = [loaded] { *loaded = true; };
        auto created = LauncherWindow::create(dispatcher, std::move(options));
        ASSERT_TRUE(created) << created.error();
        window = std::move(*created);
        ASSERT_TRUE(spin_until([&] { return *loaded; })) << "the launcher page did not load";
    }

    void press_play()
    {
        js("document.getElementById('ucp-name').value = 'Ali_Baba'; document.getElementById('play-button').click();");
    }

    // The launcher page's first message, or null.
    Json toast() { return js("const t = document.querySelector('.toast-message'); return t ? t.textContent : null"); }

    Json js(const std::string& body) { return run_js(web_view_of(*window), body); }

    WorkerPool pool{2};
    CommandDispatcher dispatcher{pool};
    std::unique_ptr<LauncherWindow> window;
};

TEST_F(WindowBridgeTest, CommandsResolveOrRejectWithTheirTexts)
{
    open();
    EXPECT_EQ(js("return window.bridgePresentAtStart"), Json(true));
    EXPECT_EQ(js("return await launcher.invoke('get_saved_ucp')"), Json("Ali Baba"));

    const std::string catch_text
        = "try { await launcher.invoke(%); return 'resolved'; } catch (e) { return e; }";
    struct Case {
        std::string call;
        std::string rejection_starts;
    };
    const Case rejections[] = {
        {"'play', {}", "command play not found"},
        {"'Get_Saved_Ucp'", "command Get_Saved_Ucp not found"},
        {"'get_samp_server_population'", "UDP: Connection refused"},
        {"'launch_samp', {}", "invalid args "},
        {"'launch_samp', {playerName: 5}", "invalid args "},
        {"'launch_samp', {playerName: '  Ali '}", "Invalid UCP name: [  Ali ]"},
    };
    for (const auto& c : rejections) {
        std::string body = catch_text;
        body.replace(body.find('%'), 1, c.call);
        const Json answer = js(body);
        ASSERT_TRUE(answer.is_string()) << c.call << " gave " << answer.dump();
        EXPECT_TRUE(answer.get<std::string>().starts_with(c.rejection_starts))
            << c.call << " gave " << answer.dump();
    }
    const Json missing = js("try { await launcher.invoke('launch_samp', {}); } catch (e) { return e; }");
    EXPECT_NE(missing.get<std::string>().find("playerName"), std::string::npos);
    EXPECT_NE(missing.get<std::string>().find("launch_samp"), std::string::npos);
    EXPECT_NE(missing.get<std::string>().find("missing"), std::string::npos);

    // The download's progress reaches the page before its reply.
    const Json download = js("const text = await launcher.invoke('download_gta_sa');"
                             "return [text, progressSeen[progressSeen.length - 1]];");
    EXPECT_EQ(download, Json::array({"Solvane Roleplay downloaded/updated successfully.", 100}));
    EXPECT_EQ(js("return await launcher.minimize_window()"), Json(nullptr));
}

TEST_F(WindowBridgeTest, OrderedEventsArriveInOrderAndProgressEndsOnItsLastValue)
{
    open();
    constexpr int progress_events = 128000;
    constexpr int status_events = 320;
    const int last_progress = 37;
    std::thread worker([events = window->events()] {
        for (int i = 0; i < progress_events; ++i) {
            emit_gta_progress(*events, i % 101);
            if (i % (progress_events / status_events) == 0) {
                emit_play_status(*events, "step " + std::to_string(i / (progress_events / status_events)));
                emit_gta_running(*events, (i / (progress_events / status_events)) % 2 == 0);
            }
        }
        emit_gta_progress(*events, last_progress);
    });
    worker.join();
    ASSERT_TRUE(spin_until([&] {
        return run_js(web_view_of(*window), "return recorded.length") == Json(2 * status_events)
            && run_js(web_view_of(*window), "return document.getElementById('progress').textContent")
            == Json(std::to_string(last_progress));
    })) << js("return [recorded.length, document.getElementById('progress').textContent]").dump();

    const Json recorded = js("return recorded");
    for (int i = 0; i < status_events; ++i) {
        EXPECT_EQ(recorded[static_cast<std::size_t>(2 * i)],
            Json::array({"play_status", "step " + std::to_string(i)}));
        EXPECT_EQ(recorded[static_cast<std::size_t>(2 * i + 1)], Json::array({"gta_running", i % 2 == 0}));
    }
    const Json seen = js("return progressSeen");
    EXPECT_EQ(seen.back(), Json(last_progress));
    // Coalesced: far fewer deliveries than emits.
    EXPECT_LT(seen.size(), static_cast<std::size_t>(progress_events / 10)) << seen.size();
}

TEST_F(WindowBridgeTest, AProgressValueThePageHasIsNotSentAgain)
{
    open();
    // A download reports the same percentage for every block it writes; the page meanwhile
    // takes one value after another.
    std::atomic<bool> done{false};
    std::thread worker([events = window->events(), &done] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (std::chrono::steady_clock::now() < until) {
            emit_gta_progress(*events, 50);
        }
        emit_gta_progress(*events, 51);
        done = true;
    });
    // The window's loop runs meanwhile, so the page takes values while they are emitted.
    const bool finished = spin_until([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(spin_until(
        [&] { return run_js(web_view_of(*window), "return document.getElementById('progress').textContent") == Json("51"); }));
    EXPECT_EQ(js("return progressSeen"), Json::array({50, 51}));
}

TEST_F(WindowBridgeTest, EventsSentBeforeThePageListensAreHeldForIt)
{
    WindowOptions options;
    options.assets = window_test_page_assets();
    auto created = LauncherWindow::create(dispatcher, std::move(options));
    ASSERT_TRUE(created) << created.error();
    window = std::move(*created);
    // Sent at once, while the page is still loading.
    emit_gta_running(*window->events(), true);
    emit_play_status(*window->events(), "early");
    ASSERT_TRUE(spin_until([&] { return js("return window.recorded ? recorded.length : -1") == Json(2); }));
    EXPECT_EQ(js("return recorded"), Json::parse(R"([["gta_running",true],["play_status","early"]])"));
}

TEST_F(WindowBridgeTest, OnlyLinksThatFollowTheRuleAreOpened)
{
    open();
    const char* refused[] = {"javascript:alert(1)", "file:///etc/passwd", "https://x", "ftp://example.org",
        "HTTPS://example.org", "https:///example.org", "mailto:", "slv://app/index.html"};
    for (const char* url : refused) {
        EXPECT_EQ(js(std::string("try { await launcher.open_link('") + url
                      + "'); return 'opened'; } catch (e) { return e; }"),
            Json(link_refused_message))
            << url;
    }
    // Allowed by the rule; without a desktop there is no browser, so the system's answer comes back.
    const Json allowed = js(
        "try { await launcher.open_link('https://127.0.0.1:9/'); return 'opened'; } catch (e) { return e; }");
    EXPECT_NE(allowed, Json(link_refused_message));
}

TEST_F(WindowBridgeTest, ForeignPagesAndFramesCannotReachTheBridge)
{
    open();
    CountingServer foreign;
    const std::string url = foreign.url();
    // The page's own world never sees the native handler; it lives in an isolated world.
    EXPECT_EQ(js("return typeof (window.webkit && window.webkit.messageHandlers &&"
                 " window.webkit.messageHandlers.slvBridge)"),
        Json("undefined"));
    // Only the page's one inline script runs; its own image loads.
    EXPECT_EQ(js("return [window.inlineScriptRan === true, window.secondInlineScriptRan === undefined]"),
        Json::array({true, true}));
    EXPECT_EQ(js("return document.getElementById('logo').naturalWidth"), Json(4));

    js("const frame = document.createElement('iframe'); frame.src = '" + url
        + "frame';"
          "document.body.appendChild(frame);");
    spin_for(1500ms);
    EXPECT_EQ(foreign.requests(), 0) << "iframe";
    js("window.openedWindow = window.open('" + url + "popup');");
    spin_for(1500ms);
    EXPECT_EQ(foreign.requests(), 0) << "open";
    js("const link = document.createElement('a'); link.href = '" + url
        + "blank'; link.target = '_blank';"
          "document.body.appendChild(link); link.click();");
    spin_for(1500ms);
    EXPECT_EQ(foreign.requests(), 0) << "blank";
    js("location.href = '" + url + "top';");
    spin_for(1500ms);
    EXPECT_EQ(foreign.requests(), 0) << "top";
    EXPECT_EQ(std::string(webkit_web_view_get_uri(web_view_of(*window))), "slv://app/index.html");
    EXPECT_EQ(js("return window.openedWindow === null"), Json(true));
    EXPECT_EQ(js("return await launcher.invoke('get_saved_ucp')"), Json("Ali Baba"));
}

// Every response of the page's scheme carries the policy, and the web view shows no document
// but the page's own: the page's other files load only as its resources.
TEST(PageResponseHeaders, EveryKindOfFileCarriesThePolicy)
{
    for (const char* content_type : {"text/html; charset=utf-8", "image/png", "image/svg+xml", "text/javascript"}) {
        const auto headers = page_response_headers(content_type, "default-src 'none'");
        const auto policy = std::find_if(headers.begin(), headers.end(),
            [](const auto& header) { return header.first == "Content-Security-Policy"; });
        ASSERT_NE(policy, headers.end()) << content_type;
        EXPECT_EQ(policy->second, "default-src 'none'") << content_type;
    }
}

TEST_F(WindowBridgeTest, OnlyThePagesOwnDocumentIsShown)
{
    open();
    js("location.href = 'slv://app/assets/dot.png';");
    spin_for(1500ms);
    EXPECT_EQ(std::string(webkit_web_view_get_uri(web_view_of(*window))), "slv://app/index.html");
    EXPECT_EQ(js("return await launcher.invoke('get_saved_ucp')"), Json("Ali Baba"));
}

// The development stack's certificate is in no system store: the web view accepts it when the
// deployment names it, and only then.
TEST_F(WindowBridgeTest, ThePageLoadsFromAServerWhoseCertificateTheDeploymentNames)
{
    test::HttpsTestServer server;
    const auto dot = find_page_file(window_test_page_assets(), "assets/dot.png");
    ASSERT_TRUE(dot);
    server.serve("/dot.png", dot->content, "image/png");
    server.start();
    const std::string image = server.url("/dot.png");
    const std::string load = "return await new Promise((resolve) => { const i = new Image();"
                             "i.onload = () => resolve(i.naturalWidth); i.onerror = () => resolve(-1);"
                             "i.src = '"
        + image + "'; });";
    for (const bool named : {false, true}) {
        WindowOptions options;
        options.page.background_url = image;
        if (named) {
            options.tls_certificate_file = test::test_pki().certificate_file().string();
        }
        open(std::move(options));
        EXPECT_EQ(js(load), Json(named ? 4 : -1)) << (named ? "with" : "without") << " the certificate";
        window.reset();
    }
}

// Every message whose id can be read is answered, a refusal included; only messages without
// one are dropped.
TEST_F(WindowBridgeTest, EveryReadableCallIsAnsweredOnce)
{
    open();
    js("window.replies = [];"
       "document.addEventListener('slv-bridge-in', (e) => { const m = JSON.parse(e.detail);"
       "  if (m.kind === 'reply') replies.push([m.id, m.ok ? 'ok' : m.error]); });"
       "const send = (detail) => document.dispatchEvent(new CustomEvent('slv-bridge-out', { detail }));"
       "send('not json'); send('[1,2]'); send('{\"kind\":\"invoke\",\"name\":\"get_saved_ucp\"}');"
       "send('{\"kind\":\"invoke\",\"id\":-4,\"name\":\"get_saved_ucp\"}');"
       "send('{\"kind\":\"invoke\",\"id\":901,\"name\":7}');"
       "send('{\"kind\":\"open_link\",\"id\":902}');"
       "send(JSON.stringify({ kind: 'invoke', id: 903, name: 'get_saved_ucp', args: { pad: 'x'.repeat(70000) "
       "} }));"
       "send('{\"kind\":\"what\",\"id\":904}');"
       "document.dispatchEvent(new CustomEvent('slv-bridge-out', { detail: { kind: 'invoke', id: 905 } }));"
       "send(JSON.stringify({ kind: 'invoke', id: 906, name: 'get_saved_ucp' }));");
    ASSERT_TRUE(spin_until([&] { return js("return replies.some((r) => r[0] === 906)") == Json(true); }));
    spin_for(300ms);
    const std::string malformed(malformed_message_message);
    EXPECT_EQ(js("return replies"), Json::array({Json::array({901, malformed}), Json::array({902, malformed}),
                                        Json::array({903, std::string(message_too_large_message)}),
                                        Json::array({904, malformed}), Json::array({906, "ok"})}));
    EXPECT_EQ(js("return await launcher.invoke('get_saved_ucp')"), Json("Ali Baba"));
}

// The page's own bridge refuses a call too large to post, before posting it; the page can go on.
TEST_F(WindowBridgeTest, AnOversizedCallIsRefusedByThePagesBridge)
{
    open();
    EXPECT_EQ(js("try { await launcher.invoke('launch_samp', { playerName: 'N'.repeat(70000) }); return 'sent'; }"
                 "catch (error) { return error; }"),
        Json("The request is too large to send to the launcher."));
    // Multi-byte text counts in the bytes the launcher reads: 30000 three-byte characters.
    EXPECT_EQ(js("try { await launcher.invoke('launch_samp', { playerName: '\u20ac'.repeat(30000) }); return 'sent'; }"
                 "catch (error) { return error; }"),
        Json("The request is too large to send to the launcher."));
    EXPECT_EQ(js("try { await launcher.invoke('launch_samp', { playerName: 'Tom' }); return 'sent'; }"
                 "catch (error) { return error; }"),
        Json("Invalid UCP name: [Tom]"));
}

// The launcher's own page in the window: its promotional video (H.264, which WebKitGTK decodes
// through GStreamer's libav plugin) plays, and a source that fails is given up and leaves the page
// as it was.
TEST_F(WindowBridgeTest, ThePagesVideoPlaysAndAFailingSourceLeavesThePageIntact)
{
    test::TempFolder folder;
    const std::filesystem::path video = folder / "webvideo.mp4";
    const std::string encode = "ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v libx264 "
                               "-pix_fmt yuv420p -movflags +faststart -y '" + video.string() + "'";
    ASSERT_EQ(std::system(encode.c_str()), 0) << "ffmpeg with libx264 is needed: run scripts/install-deps.sh";
    test::HttpsTestServer server;
    server.serve("/webvideo.mp4", test::read_file(video), "video/mp4");
    auto broken_fetches = std::make_shared<std::atomic<int>>(0);
    server.routes().Get("/broken.mp4", [broken_fetches](const httplib::Request&, httplib::Response& response) {
        ++*broken_fetches;
        response.set_content("this is not a video", "video/mp4");
    });
    server.start();

    for (const char* path : {"/webvideo.mp4", "/broken.mp4"}) {
        SCOPED_TRACE(path);
        const bool playable = std::string_view(path) == "/webvideo.mp4";
        WindowOptions options;
        options.assets = launcher_page_assets();
        options.page = builtin_deployment().page;
        options.page.video_url = server.url(path);
        options.tls_certificate_file = test::test_pki().certificate_file().string();
        auto loaded = std::make_shared<bool>(false);
        options.on_page_loaded = [loaded] { *loaded = true; };
        auto created = LauncherWindow::create(dispatcher, std::move(options));
        ASSERT_TRUE(created) << created.error();
        window = std::move(*created);
        ASSERT_TRUE(spin_until([&] { return *loaded; }));
        // The page was built with the deployment's own address; this window's policy allows the
        // test server's instead, so the element is pointed there as the page would be. First the
        // refused address fails: its error, arriving late on a loaded machine, was seen to take
        // the test's source away with it. (The element can fail before the page's script listens,
        // so the element's own error tells, not the page's reaction.)
        ASSERT_TRUE(spin_until([&] {
            return js("const v = document.getElementById('promo-video');"
                      "return v.error !== null || !v.hasAttribute('src')") == Json(true);
        })) << "the deployment's video address did not fail";
        js("const v = document.getElementById('promo-video'); window.videoFailed = false;"
           "v.addEventListener('error', () => { window.videoFailed = true; });"
           "v.src = '" + server.url(path) + "'; v.load(); v.play().catch(() => {});");
        if (playable) {
            EXPECT_TRUE(spin_until([&] {
                return js("return document.getElementById('promo-video').currentTime > 0.5") == Json(true);
            })) << "currentTime stays at "
                << js("return document.getElementById('promo-video').currentTime").dump();
        } else {
            EXPECT_TRUE(spin_until([&] { return js("return window.videoFailed") == Json(true); }));
            // A failed source is given up: left in place, the media player fetched it for ever.
            const int fetched = broken_fetches->load();
            spin_for(5s);
            EXPECT_EQ(broken_fetches->load(), fetched);
            EXPECT_EQ(js("return document.getElementById('promo-video').getAttribute('src')"), Json(nullptr));
        }
        // Either way the page goes on: its controls are there and the bridge answers.
        EXPECT_EQ(js("return !!document.getElementById('play-button') && !!document.getElementById('ucp-name')"),
            Json(true));
        EXPECT_EQ(js("return await launcher.invoke('get_saved_ucp')"), Json("Ali Baba"));
        window.reset();
    }
}

// An update server that signs its releases, its one release naming `launcher`, and folders to
// install into. The game's package is missing, so a PLAY that goes on to fetch it fails.
class SignedReleaseServer {
public:
    explicit SignedReleaseServer(const LauncherRelease& launcher)
    {
        m_server.routes().Get("/PC-Update1.5/gtasa.zip",
            [fetches = m_package_fetches](const httplib::Request&, httplib::Response& response) {
                ++*fetches;
                response.status = 404;
            });
        m_server.start();
        m_settings = test::test_deployment(m_server.host());
        const MinisignKeyFiles key = make_minisign_key_pair().value();
        m_settings.release_public_key = key.public_key;

        ReleaseManifest manifest;
        manifest.release = 1;
        manifest.channel = release_channel(m_settings);
        manifest.version = "1.0";
        manifest.package = {"gtasa.zip", 100, platform::sha256("package")};
        manifest.client_library = {"samp.dll", 100, platform::sha256("library")};
        manifest.launcher = launcher;
        const std::string text = release_manifest_text(manifest);
        m_server.serve("/PC-Update1.5/version_gta.txt", "1.0\n");
        m_server.serve("/PC-Update1.5/release.json", text, "application/json");
        m_server.serve("/PC-Update1.5/release.json.minisig",
            minisign_sign(parse_minisign_secret_key(key.secret_key).value(), text, "release 1"));
        std::filesystem::create_directories(m_folder / "launcher");
    }

    // PLAY's download is the launcher's own package update against this server.
    void wire_download(CommandDispatcher& dispatcher)
    {
        dispatcher.register_download_gta_sa([this](EventSink& page) -> Result<std::string> {
            return download_gta_sa(m_settings, m_folders, page, m_gate).value_or(fail(std::string(download_failed_message)));
        });
    }

    [[nodiscard]] int package_fetches() const { return m_package_fetches->load(); }
    [[nodiscard]] const LauncherFolders& folders() const { return m_folders; }

private:
    test::HttpsTestServer m_server;
    std::shared_ptr<std::atomic<int>> m_package_fetches = std::make_shared<std::atomic<int>>(0);
    DeploymentSettings m_settings;
    test::TempFolder m_folder;
    const LauncherFolders m_folders{m_folder / "launcher", m_folder / "appdata", m_folder / "tmp"};
    GameFolderGate m_gate;
};

// A launcher below the lowest version the community's signed release allows refuses PLAY in the
// launcher's own page, with the player's sentence, before it fetches any of the game.
TEST_F(WindowBridgeTest, ALauncherTooOldToPlaySaysSoWhenPlayIsPressed)
{
    SignedReleaseServer release(test::launcher_release("999.0.0", "999.0.0"));
    release.wire_download(dispatcher);
    ASSERT_NO_FATAL_FAILURE(open_launcher_page());

    press_play();
    ASSERT_TRUE(spin_until([&] { return toast().is_string(); })) << "no message in the page";
    EXPECT_EQ(toast(), Json(std::string(launcher_too_old_message)));
    EXPECT_EQ(release.package_fetches(), 0);
    EXPECT_FALSE(std::filesystem::exists(release.folders().game_dir()));
}

// A Debian launcher that may still play, under a release that names a newer one, tells the player
// where the newer one comes from; PLAY carries on, and once it is over the sentence still shows.
TEST_F(WindowBridgeTest, ANewerDebianLauncherIsStillNamedInThePageOncePlayIsOver)
{
    ASSERT_EQ(platform::launcher_update_road(), platform::LauncherUpdateRoad::debian_package);
    SignedReleaseServer release(test::launcher_release("999.0.0", platform::running_launcher_version()));
    release.wire_download(dispatcher);
    ASSERT_NO_FATAL_FAILURE(open_launcher_page());

    press_play();
    // The flow goes on to the package, which is missing: its message ends the flow.
    ASSERT_TRUE(spin_until([&] { return toast().is_string(); })) << "no message in the page";
    EXPECT_GE(release.package_fetches(), 1);
    const auto line = [&](const char* id) {
        return js(std::string("return document.getElementById('") + id + "').textContent");
    };
    ASSERT_TRUE(spin_until([&] { return line("status-line") == Json(""); })) << line("status-line").dump();
    const Json sentence(
        std::string(newer_launcher_status_start) + "999.0.0" + std::string(newer_launcher_status_end));
    EXPECT_EQ(line("notice-line"), sentence);
}

// A right click reaches the web view but opens no menu (no Reload, no Back).
TEST_F(WindowBridgeTest, RightClickOpensNoMenu)
{
    open();
    static int menu_requests = 0;
    menu_requests = 0;
    const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint, const GValue*, gpointer) -> gboolean {
            ++menu_requests;
            return TRUE;
        },
        nullptr, nullptr);
    // A real right click through the X server, as a player's mouse makes it.
    ASSERT_EQ(std::system("xdotool mousemove 700 400 click 3"), 0)
        << "xdotool is missing: run scripts/install-deps.sh";
    spin_until([] { return menu_requests > 0; }, 5s);
    spin_for(500ms);
    g_signal_remove_emission_hook(signal, hook);
    EXPECT_EQ(menu_requests, 1);
    int shown_popups = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWindow* top = GTK_WINDOW(item->data);
        if (gtk_window_get_window_type(top) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(top))) {
            ++shown_popups;
        }
    }
    g_list_free(toplevels);
    EXPECT_EQ(shown_popups, 0);
}

TEST_F(WindowBridgeTest, TheDocumentTitleNeverReplacesTheWindowTitle)
{
    open();
    js("document.title = 'Something else'");
    spin_for(200ms);
    EXPECT_EQ(std::string(gtk_window_get_title(gtk_window_of(*window))), window_title);
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window_of(*window)));
    ASSERT_NE(gdk_window, nullptr);
    EXPECT_FALSE(gtk_window_get_decorated(gtk_window_of(*window)));

    // The built-in icon is the launcher's 32 px artwork with its transparency, not a stand-in.
    GdkPixbuf* icon = gtk_window_get_icon(gtk_window_of(*window));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    EXPECT_LT(pixels[3], 255) << "the top-left corner of the emblem should be see-through";
}

TEST_F(WindowBridgeTest, ThePageCloseButtonEndsTheGameBeforeTheWindowCloses)
{
    test::TempFolder folder;
    test::DummyProcess game(folder.path(), "gta_sa.exe");
    ASSERT_GT(game.pid(), 0);
    // Wait until the dummy runs under its game name.
    ASSERT_TRUE(spin_until([&] {
        const auto snapshot = platform::process_snapshot();
        return std::any_of(snapshot.begin(), snapshot.end(), [&](const platform::ProcessInfo& p) {
            return p.pid == static_cast<std::uint32_t>(game.pid()) && p.name == "gta_sa.exe";
        });
    }));

    int close_requests = 0;
    bool game_ended_before_close = false;
    std::ostringstream diagnostics;
    WindowOptions options;
    options.on_close_request = [&] {
        ++close_requests;
        // Confined to our own dummy so that other programs on this machine are left alone.
        kill_game_processes(
            [&] {
                ProcessSnapshot mine;
                for (const auto& p : platform::process_snapshot()) {
                    if (p.pid == static_cast<std::uint32_t>(game.pid())) {
                        mine.push_back(p);
                    }
                }
                return mine;
            },
            diagnostics);
    };
    open(std::move(options));
    // When the window goes, the game must already be gone.
    struct Watch {
        test::DummyProcess* game;
        bool* ended;
    } watch{&game, &game_ended_before_close};
    void (*on_destroy)(gpointer) = [](gpointer data) {
        auto* state = static_cast<Watch*>(data);
        *state->ended = !state->game->running();
    };
    g_signal_connect_swapped(gtk_window_of(*window), "destroy", G_CALLBACK(on_destroy), &watch);

    EXPECT_EQ(js("launcher.close_window(); return 'asked'"), Json("asked"));
    ASSERT_TRUE(spin_until([&] { return !window->is_open(); }, 10s)) << "the window did not close";
    EXPECT_EQ(close_requests, 1);
    EXPECT_TRUE(game_ended_before_close);
    ASSERT_FALSE(game.running());
    EXPECT_TRUE(game.ended_by_sigkill());
    EXPECT_EQ(diagnostics.str(), "Requested kill for gta_sa.exe (pid: " + std::to_string(game.pid()) + ")\n");
}

} // namespace
} // namespace slv
