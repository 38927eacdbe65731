/*
 * Runs posted tasks on a fixed set of threads that share one mutex-guarded queue. Workers take
 * tasks from the front in posting order, and destruction drops those not yet started.
 */
#include "shell/worker_pool.h"

namespace slv {

WorkerPool::WorkerPool(std::size_t threads)
{
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { run(); });
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_tasks.clear();
    }
    m_wake.notify_all();
    // Joining waits for tasks already running, so a task that never returns blocks the destructor.
    for (auto& thread : m_threads) {
        thread.join();
    }
}

void WorkerPool::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void WorkerPool::run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            // The condition is checked before sleeping, so a task posted earlier is not missed.
            m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_stopping) {
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs unlocked, so other workers proceed and the task may call post.
        task();
    }
}

} // namespace slv
