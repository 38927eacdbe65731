#include "shell/ui_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace slv {

namespace {

struct UiQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
};

// Never destroyed: detached threads may still post while the process exits.
UiQueue& ui_queue()
{
    static auto* queue = new UiQueue;
    return *queue;
}

// Runs the tasks that were waiting when it started, so a steady stream of posts cannot keep
// the loop from painting.
gboolean run_ui_tasks(gpointer /*data*/)
{
    UiQueue& queue = ui_queue();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue.mutex);
        batch.swap(queue.tasks);
    }
    for (auto& task : batch) {
        task();
    }
    std::lock_guard lock(queue.mutex);
    if (queue.tasks.empty()) {
        queue.scheduled = false;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

void post_to_ui(std::function<void()> task)
{
    UiQueue& queue = ui_queue();
    bool schedule = false;
    {
        std::lock_guard lock(queue.mutex);
        queue.tasks.push_back(std::move(task));
        schedule = !queue.scheduled;
        queue.scheduled = true;
    }
    if (schedule) {
        g_idle_add_full(G_PRIORITY_DEFAULT, run_ui_tasks, nullptr, nullptr);
    }
}

} // namespace slv
