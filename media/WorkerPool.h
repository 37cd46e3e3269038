#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zd::media {

// Counting semaphore on the standard primitives (which the thread sanitizer
// understands, unlike futex-based ones).
class Semaphore {
public:
    explicit Semaphore(int count = 0)
        : m_count(count)
    {}
    void release(int n = 1)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_count += n;
        }
        m_cv.notify_all();
    }
    // Waits up to timeoutMs (-1: no limit, 0: not at all) for a permit. A
    // waiter given `cancel` also gives up, without a permit, once it is set
    // and wake() has been called.
    bool acquire(int timeoutMs = -1, const std::atomic<bool> *cancel = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto ready = [this, cancel] { return m_count > 0 || (cancel && cancel->load()); };
        if (timeoutMs < 0)
            m_cv.wait(lock, ready);
        else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
            return false;
        if (m_count <= 0)
            return false; // cancelled
        --m_count;
        return true;
    }
    // Makes every waiter look at its cancel flag again.
    void wake()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
        }
        m_cv.notify_all();
    }
    int available() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    // ---- m_mutex: the count
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count;
};

// A fixed pool of worker threads (created as needed, up to maxThreads) that
// runs queued tasks in order. A task holds its thread until it returns, so
// tasks are kept short: work that goes on for long is cut into slices, each
// queued again behind the others.
class WorkerPool {
public:
    explicit WorkerPool(int maxThreads)
        : m_maxThreads(maxThreads)
    {}
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void start(std::function<void()> task);
    int maxThreads() const { return m_maxThreads; }
    int threadCount() const;

private:
    void run();

    // ---- m_mutex: the queue and the thread list
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    int m_idle = 0;
    bool m_quit = false;
    // ---- fixed at construction
    const int m_maxThreads;
};

} // namespace zd::media
