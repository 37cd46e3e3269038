#include "media/encoder/OutputSteps.h"

OutputSteps::~OutputSteps()
{
    std::thread thread;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_steps.empty() && !m_running && !m_threadRuns; });
        thread = std::move(m_thread);
    }
    if (thread.joinable())
        thread.join();
}

void OutputSteps::post(std::function<void()> step)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_steps.push_back(std::move(step));
        ++m_posted;
        if (!m_threadRuns) {
            m_threadRuns = true;
            // The thread before has left its loop but may not have ended:
            // the poster (perhaps the window's thread) does not wait for it.
            m_thread = std::thread([this, before = std::move(m_thread)]() mutable {
                if (before.joinable())
                    before.join();
                run();
            });
        }
    }
    m_changed.notify_all();
}

void OutputSteps::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_runner = std::this_thread::get_id();
    for (;;) {
        if (m_steps.empty()) {
            m_threadRuns = false;
            m_runner = std::thread::id();
            m_changed.notify_all();
            return;
        }
        std::function<void()> step = std::move(m_steps.front());
        m_steps.pop_front();
        m_running = true;
        lock.unlock();
        step();
        // A step's captures (pictures, callbacks) go before the next runs.
        step = nullptr;
        lock.lock();
        m_running = false;
        ++m_done;
        m_changed.notify_all();
    }
}

bool OutputSteps::idle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_steps.empty() && !m_running;
}

void OutputSteps::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_runner == std::this_thread::get_id())
        return;
    const uint64_t posted = m_posted;
    m_changed.wait(lock, [this, posted] { return m_done >= posted; });
}
