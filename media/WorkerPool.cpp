/*
 * Runs tasks from one locked queue, oldest first, on threads that start() adds on demand and the
 * destructor joins.
 */
#include "media/WorkerPool.h"

namespace zd::media {

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_cv.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

void WorkerPool::start(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(task));
    // A notified thread counts as idle until it relocks, so two queued tasks with one idle thread
    // add another, up to the limit.
    if (m_idle < int(m_queue.size()) && int(m_threads.size()) < m_maxThreads)
        m_threads.emplace_back([this] { run(); });
    else
        m_cv.notify_one();
}

int WorkerPool::threadCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_threads.size());
}

void WorkerPool::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_cv.wait(lock, [this] { return m_quit || !m_queue.empty(); });
        --m_idle;
        // Tasks still queued at destruction are run before the threads end.
        if (m_queue.empty())
            return; // quitting
        std::function<void()> task = std::move(m_queue.front());
        m_queue.pop_front();
        // Unlocked so that a task may itself call start() without deadlock.
        lock.unlock();
        task();
        lock.lock();
    }
}

} // namespace zd::media
