// 128,000 gta_progress events from a worker thread as fast as it can emit them, through the real
// window, as a large download sends them. Our coalesced delivery beside the naive way (one script
// evaluation per event) in the same web view setup. Prints, for each: time from the last emit
// until the page has painted the final value, the longest stall of the window's thread, the
// longest gap between the page's frames, and the growth of the web process's memory.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "shell/command_dispatcher.h"
#include "shell/gtk/launcher_window.h"
#include "shell/ui_thread.h"
#include "shell/worker_pool.h"

namespace slv {
// The page behind these assets has to define the functions that the scripts below call by name:
// resetFrameGap(), frameGap() and naiveProgress().
std::span<const EmbeddedAsset> events_bench_page_assets();
}

namespace {

using namespace slv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Divided over 100 percent steps, this gives 1,280 events with the same value in a row, so many
// events change nothing on the page.
constexpr int event_count = 128000;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Runs the main loop on the calling thread until `done` holds. Each iteration blocks until some
// source is dispatched, so the condition is tested again only after an event; something has to
// keep waking the loop.
void spin_until(const std::function<bool()>& done)
{
    while (!done()) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

void spin_for(std::chrono::milliseconds time)
{
    const auto end = Clock::now() + time;
    // This timer does nothing but wake the loop every 10 ms. Without it an idle window could leave
    // spin_until blocked long after `end` has passed.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    spin_until([&] { return Clock::now() > end; });
    g_source_remove(tick);
}

// The resident memory of our web content process, in MiB.
double web_process_rss_mib()
{
    const std::string self = std::to_string(getpid());
    double total = 0;
    // Walks every process and keeps the direct children of this one. A folder in /proc without a
    // readable status file leaves `parent` empty and so never matches.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        std::string name;
        std::string parent;
        double rss = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) {
                name = line.substr(line.find_first_not_of(" \t", 5));
            } else if (line.rfind("PPid:", 0) == 0) {
                parent = line.substr(line.find_first_not_of(" \t", 5));
            } else if (line.rfind("VmRSS:", 0) == 0) {
                // The kernel gives this figure in kB, so 204800 becomes 200 MiB. A process without
                // the line counts as 0.
                rss = std::stod(line.substr(6)) / 1024.0;
            }
        }
        // The kernel cuts process names to 15 characters, which is why the last "s" is absent.
        // More than one child may match, so their memory is added up.
        if (parent == self && name.rfind("WebKitWebProces", 0) == 0) {
            total += rss;
        }
    }
    return total;
}

// Watches the window's thread: a 1 ms timer that records the longest gap between its runs.
struct StallMeter {
    // The callback keeps a pointer to this object, so it must stay in place from start() to
    // stop(). Runs at 0, 1 and 41 ms give a longest gap of 40 ms; the timer's own interval is part
    // of each gap.
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    guint source = 0;
    void start()
    {
        last = Clock::now();
        longest = {};
        source = g_timeout_add(
            1,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<StallMeter*>(data);
                const auto now = Clock::now();
                self->longest = std::max(self->longest, now - self->last);
                self->last = now;
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    void stop() { g_source_remove(source); }
};

struct Figures {
    double latency_ms = 0;
    double stall_ms = 0;
    double frame_gap_ms = 0;
    double memory_mib = 0;
};

// Asks the page for its longest frame gap and turns the asynchronous answer into a return value by
// running the main loop until the callback has come. `out` lives on this stack frame, so the
// function must not return earlier.
double frame_gap(WebKitWebView* view)
{
    struct Out {
        bool done = false;
        double value = 0;
    } out;
    webkit_web_view_evaluate_javascript(
        view, "frameGap()", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Out*>(data);
            JSCValue* v
                = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (v != nullptr) {
                o->value = jsc_value_to_double(v);
                g_object_unref(v);
            }
            // Set after a failed evaluation too, where the value stays 0; otherwise the wait below
            // would never end.
            o->done = true;
        },
        &out);
    spin_until([&] { return out.done; });
    return out.value;
}

// Returns only once the evaluation has finished, so a reset made this way is in force before the
// first event is sent. The script's result and any error are dropped.
void run_script(WebKitWebView* view, const std::string& script)
{
    bool done = false;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            JSCValue* v
                = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (v != nullptr) {
                g_object_unref(v);
            }
            *static_cast<bool*>(data) = true;
        },
        &done);
    spin_until([&] { return done; });
}

// One evaluation of new source text per event: what a bridge without coalescing does.
class NaiveSink : public EventSink {
public:
    explicit NaiveSink(WebKitWebView* view)
        : m_view(view)
    {
    }
    void emit(std::string_view, const Json& payload) override
    {
        // emit() runs on the worker thread, while the web view may only be used on the window's
        // thread, hence the post. The payload is turned into text first, so the posted task owns
        // its script and does not refer to the caller's Json.
        post_to_ui([view = m_view, script = "naiveProgress(" + payload.dump() + ")"] {
            webkit_web_view_evaluate_javascript(
                view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

private:
    WebKitWebView* m_view;
};

// Runs one complete measurement with its own pool, dispatcher and window, so the two ways of
// delivery share none of these. The calling thread acts as the window's thread throughout.
Figures measure(bool coalesced)
{
    WorkerPool pool(1);
    CommandDispatcher dispatcher(pool);
    std::atomic<bool> shown{false};
    Clock::time_point shown_at;
    // The page's call of this command serves as its report that the final value is shown. The time
    // is written before the atomic flag, so a thread that sees `shown` also sees a complete
    // `shown_at`. Registration comes before the window exists, so the page cannot call too early.
    dispatcher.register_get_saved_ucp([&] {
        shown_at = Clock::now();
        shown = true;
        return std::optional<std::string>();
    });
    bool loaded = false;
    WindowOptions options;
    options.assets = events_bench_page_assets();
    options.on_page_loaded = [&] { loaded = true; };
    auto window = LauncherWindow::create(dispatcher, std::move(options));
    if (!window) {
        std::cerr << "cannot open the window: " << window.error() << '\n';
        std::exit(1);
    }
    spin_until([&] { return loaded; });
    // Lets start-up work die down before the frame gap is reset and the memory baseline is read,
    // so that loading the page is not charged to the events.
    spin_for(1500ms);
    run_script(web_view_of(**window), "resetFrameGap()");
    const double memory_before = web_process_rss_mib();

    std::shared_ptr<EventSink> sink
        = coalesced ? (*window)->events() : std::make_shared<NaiveSink>(web_view_of(**window));
    StallMeter meter;
    meter.start();
    Clock::time_point last_emit;
    std::atomic<bool> emitted{false};
    std::thread worker([&] {
        for (int i = 0; i < event_count - 1; ++i) {
            // The division rounds down: the last turn has i = 127,998 and gives 99. The value 100
            // is therefore sent exactly once, after the loop, and marks the end.
            emit_gta_progress(*sink, (i * 100) / event_count);
        }
        emit_gta_progress(*sink, 100);
        // Stored before `emitted`, which publishes it to the window's thread in the same way as
        // `shown_at`.
        last_emit = Clock::now();
        emitted = true;
    });
    // Both flags are needed: the page may report the final value before the worker has noted the
    // time of its last emit, and the latency below reads both times.
    spin_until([&] { return shown.load() && emitted.load(); });
    meter.stop();
    worker.join();
    Figures figures;
    figures.latency_ms = ms(shown_at - last_emit);
    figures.stall_ms = ms(meter.longest);
    // Read before the extra second of waiting, so that idle time does not enter the frame figure.
    figures.frame_gap_ms = frame_gap(web_view_of(**window));
    spin_for(1000ms);
    // A difference from the baseline, taken after a second of rest; it can be negative if the web
    // process gave memory back.
    figures.memory_mib = web_process_rss_mib() - memory_before;
    return figures;
}

} // namespace

int main()
{
    if (std::getenv("DISPLAY") == nullptr) {
        std::cerr << "events_bench needs an X display: run it under xvfb-run -s \"-screen 0 1920x1080x24\"\n";
        return 1;
    }
    if (auto ready = init_window_toolkit(); !ready) {
        std::cerr << ready.error() << '\n';
        return 1;
    }
    // The measurements run one after the other, never side by side, so they do not compete for the
    // processor.
    const Figures ours = measure(true);
    const Figures naive = measure(false);
    std::printf("%d gta_progress events from a worker thread, through the real window\n", event_count);
    std::printf("%-44s %12s %14s %8s\n", "", "coalesced", "one eval/event", "goal");
    std::printf("%-44s %9.1f ms %11.1f ms %5s ms\n", "last emit -> final value painted", ours.latency_ms,
        naive.latency_ms, "<=100");
    std::printf("%-44s %9.1f ms %11.1f ms %5s ms\n", "longest stall of the window's thread", ours.stall_ms,
        naive.stall_ms, "<=50");
    std::printf("%-44s %9.1f ms %11.1f ms\n", "longest gap between the page's frames", ours.frame_gap_ms,
        naive.frame_gap_ms);
    std::printf("%-44s %9.1f MB %11.1f MB %5s MB\n", "web process memory growth", ours.memory_mib,
        naive.memory_mib, "<=20");
    return 0;
}
