/*
 * Lets other threads hand work to the window's thread. post_to_ui appends to a mutex-guarded queue
 * and posts a window message; the message loop delivers it to ui_queue_proc, which drains the
 * queue through run_tasks. Tasks posted before start_ui_queue wait in the queue until there is a
 * target window.
 */
#include "shell/ui_thread.h"

#include <windows.h>

#include <deque>
#include <mutex>

#include "shell/win32/ui_thread_win32.h"

namespace slv {

namespace {

constexpr UINT run_tasks_message = WM_APP + 1;

struct UiQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    HWND target = nullptr; // the message-only window of the window's thread
    // Set while a run_tasks_message is pending, so three posts before the loop reaches it cost one
    // message and one batch.
    bool scheduled = false;
};

// Never destroyed: detached threads may still post while the process exits.
UiQueue& ui_queue()
{
    static auto* queue = new UiQueue;
    return *queue;
}

void run_tasks()
{
    UiQueue& queue = ui_queue();
    std::deque<std::function<void()>> tasks;
    {
        // Taking the batch and clearing the flag under one lock makes a later post send its own
        // message.
        std::lock_guard lock(queue.mutex);
        tasks.swap(queue.tasks);
        queue.scheduled = false;
    }
    // The mutex is free here, so a task may itself call post_to_ui.
    for (auto& task : tasks) {
        task();
    }
}

LRESULT CALLBACK ui_queue_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == run_tasks_message) {
        run_tasks();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

void start_ui_queue()
{
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = ui_queue_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"SolvaneLauncherUiQueue";
    RegisterClassW(&window_class);
    // Windows delivers a window's messages to the thread that created it, so this call decides
    // where tasks run.
    HWND target = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
        window_class.hInstance, nullptr);
    UiQueue& queue = ui_queue();
    std::lock_guard lock(queue.mutex);
    queue.target = target;
    // Earlier posts found no target and sent no message, so the backlog needs one now.
    if (!queue.tasks.empty() && target != nullptr) {
        queue.scheduled = PostMessageW(target, run_tasks_message, 0, 0) != FALSE;
    }
}

void stop_ui_queue()
{
    UiQueue& queue = ui_queue();
    std::lock_guard lock(queue.mutex);
    queue.target = nullptr;
    queue.tasks.clear();
}

void post_to_ui(std::function<void()> task)
{
    UiQueue& queue = ui_queue();
    std::lock_guard lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
    if (!queue.scheduled && queue.target != nullptr) {
        // If posting fails the flag stays false, and the next call tries again.
        queue.scheduled = PostMessageW(queue.target, run_tasks_message, 0, 0) != FALSE;
    }
}

} // namespace slv
