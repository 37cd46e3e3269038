#pragma once

#include "media/WorkerPool.h"

#include <atomic>
#include <functional>
#include <vector>

// Bounded single-producer, single-consumer ring of preallocated slots. A full
// ring blocks its producer and an empty one its consumer; stop() releases both
// for good. The producer owns a slot from beginWrite() to commitWrite(), the
// consumer from beginRead() to endRead(); the semaphores carry the ordering, so
// slot contents need no lock of their own.
template<typename T> class SlotRing {
public:
    explicit SlotRing(int capacity)
        : m_freeSlots(capacity)
        , m_capacity(capacity)
        , m_slots(capacity)
    {}
    ~SlotRing()
    {
        if (destroySlot) {
            for (T &slot : m_slots)
                destroySlot(slot);
        }
    }
    SlotRing(const SlotRing &) = delete;
    SlotRing &operator=(const SlotRing &) = delete;

    int capacity() const { return m_capacity; }
    T &slotAt(int i) { return m_slots[i]; }

    // Producer: a free slot, or null after waiting timeoutMs (-1: no limit),
    // once the ring is stopped, or once `cancel` is set and wakeProducer() called.
    T *beginWrite(int timeoutMs = -1, const std::atomic<bool> *cancel = nullptr)
    {
        if (!acquire(m_freeSlots, timeoutMs, cancel))
            return nullptr;
        return &m_slots[m_writeIndex];
    }
    // Makes a producer waiting for room look at its cancel flag.
    void wakeProducer() { m_freeSlots.wake(); }
    void commitWrite()
    {
        m_writeIndex = (m_writeIndex + 1) % m_capacity;
        m_usedSlots.release();
    }
    // Gives back a slot taken by beginWrite without publishing it.
    void abandonWrite() { m_freeSlots.release(); }

    // Consumer: the oldest filled slot, or null after waiting timeoutMs (-1: no
    // limit) or once the ring is stopped. The slot stays the consumer's until endRead().
    T *beginRead(int timeoutMs = -1)
    {
        if (!acquire(m_usedSlots, timeoutMs))
            return nullptr;
        std::lock_guard<std::mutex> lock(m_readMutex);
        if (m_stopped.load()) {
            m_usedSlots.release();
            return nullptr;
        }
        m_held = true;
        return &m_slots[m_readIndex];
    }
    void endRead()
    {
        {
            std::lock_guard<std::mutex> lock(m_readMutex);
            if (releaseSlot)
                releaseSlot(m_slots[m_readIndex]);
            m_readIndex = (m_readIndex + 1) % m_capacity;
            m_held = false;
        }
        m_freeSlots.release();
    }

    // Empties the ring from a thread other than the consumer, unless the
    // consumer holds a slot (then nothing is touched and the answer is false).
    // Never waits.
    bool tryDrain()
    {
        std::lock_guard<std::mutex> lock(m_readMutex);
        if (m_held)
            return false;
        while (m_usedSlots.acquire(0)) {
            if (releaseSlot)
                releaseSlot(m_slots[m_readIndex]);
            m_readIndex = (m_readIndex + 1) % m_capacity;
            m_freeSlots.release();
        }
        return true;
    }

    int used() const { return m_stopped.load() ? 0 : m_usedSlots.available(); }
    bool stopped() const { return m_stopped.load(); }

    // Wakes every waiter; from now on nothing blocks and nothing is handed out.
    void stop()
    {
        m_stopped.store(true);
        m_freeSlots.release(2);
        m_usedSlots.release(2);
    }

    std::function<void(T &)> destroySlot;
    std::function<void(T &)> releaseSlot;

private:
    bool acquire(zd::media::Semaphore &sem, int timeoutMs, const std::atomic<bool> *cancel = nullptr)
    {
        if (m_stopped.load())
            return false;
        const bool got = sem.acquire(timeoutMs, cancel);
        if (got && m_stopped.load()) {
            sem.release(); // pass the wake-up on to any other waiter
            return false;
        }
        return got;
    }

    // ---- the counts: each semaphore carries its own lock
    zd::media::Semaphore m_freeSlots;
    zd::media::Semaphore m_usedSlots{0};
    std::atomic<bool> m_stopped{false};
    // ---- m_readMutex: the consumer's side
    std::mutex m_readMutex;
    bool m_held = false; // the consumer holds the slot at m_readIndex
    int m_readIndex = 0;
    // ---- the producer's side (one producer at a time)
    int m_writeIndex = 0;
    // ---- fixed at construction; a slot's contents belong to whichever side holds it
    const int m_capacity;
    std::vector<T> m_slots;
};
