#include "media/encoder/OutputSteps.h"

#include <system_error>

OutputSteps::~OutputSteps()
{
    std::thread thread;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Steps left without a thread (none could be made): the program
        // ends, and nobody else is left to run them.
        if (takeOverLocked()) {
            lock.unlock();
            run();
            lock.lock();
        }
        m_changed.wait(lock, [this] { return m_steps.empty() && !m_running && !m_threadRuns; });
        thread = std::move(m_thread);
    }
    if (thread.joinable())
        thread.join();
}

bool OutputSteps::startThreadLocked()
{
    // The thread before has left its loop but may not have ended: the new
    // one joins it, and the poster (perhaps the window's thread) does not.
    m_previous = std::move(m_thread);
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        // No thread to be had (a process or thread limit): nothing changed.
        m_thread = std::move(m_previous);
        return false;
    }
    m_threadRuns = true;
    return true;
}

bool OutputSteps::takeOverLocked()
{
    if (m_threadRuns || m_steps.empty() || startThreadLocked())
        return false;
    m_threadRuns = true;
    return true;
}

bool OutputSteps::post(std::function<void()> step)
{
    bool runs = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_steps.push_back(std::move(step));
        ++m_posted;
        // Kept in its place without a thread: the next post, a wait or the
        // end runs it, after those before it.
        if (!m_threadRuns)
            runs = startThreadLocked();
    }
    m_changed.notify_all();
    return runs;
}

void OutputSteps::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (std::thread before = std::move(m_previous); before.joinable()) {
        lock.unlock();
        before.join();
        lock.lock();
    }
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
    // Steps left without a thread: the waiter would wait for their work
    // anyway, and runs them itself when no thread can be made yet.
    if (m_done < posted && takeOverLocked()) {
        lock.unlock();
        run();
        lock.lock();
    }
    m_changed.wait(lock, [this, posted] { return m_done >= posted; });
}
