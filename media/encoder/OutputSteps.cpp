#include "media/encoder/OutputSteps.h"

OutputSteps::~OutputSteps()
{
    wait();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
        if (!m_threadRuns) {
            // The thread before has left its loop: joining it waits for no step.
            if (m_thread.joinable())
                m_thread.join();
            m_threadRuns = true;
            m_thread = std::thread([this] { run(); });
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
        m_changed.notify_all();
    }
}

bool OutputSteps::idle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_steps.empty() && !m_running;
}

bool OutputSteps::onStepsThread() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runner == std::this_thread::get_id();
}

void OutputSteps::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_runner == std::this_thread::get_id())
        return;
    m_changed.wait(lock, [this] { return m_steps.empty() && !m_running; });
}
