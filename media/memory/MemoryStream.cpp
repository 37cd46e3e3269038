/*
 * Moves bytes between a producer and a decoder through a ring buffer and gives the decoder's side
 * plain callbacks. The constructor enters each ring in a process-wide registry, lookupCallback
 * turns the id from the callback table back into the ring, and the other callbacks take that
 * pointer. write and read meet in the fill count: write adds to it after storing bytes and read
 * subtracts after taking them, so each side touches only its own stretch of the buffer. close ends
 * both waits.
 */
#include "media/memory/MemoryStream.h"

#include <QThread>
#include <algorithm>
#include <cstring>
#include <map>

namespace {

struct Registry {
    QMutex mutex;
    std::map<int, MemoryStream *> rings;
    int nextId = 1;
};

Registry &registry()
{
    // Built on first use, so a ring created during static initialisation finds it ready; C++ lets
    // only one thread build it.
    static Registry r;
    return r;
}

int takeId(MemoryStream *ring)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    // Ids count up from 1, which leaves 0 to mean no ring in makeSourceCallbacks.
    const int id = r.nextId++;
    r.rings[id] = ring;
    return id;
}

int readCallback(void *ring, char *dst, int maxBytes)
{
    return ring ? static_cast<MemoryStream *>(ring)->read(dst, maxBytes) : 0;
}

void closeCallback(void *ring)
{
    if (ring)
        static_cast<MemoryStream *>(ring)->close();
}

int formatNameCallback(void *ring, char *dst, int dstSize)
{
    if (!ring || static_cast<MemoryStream *>(ring)->name().isEmpty())
        return 0;
    return static_cast<MemoryStream *>(ring)->formatName(dst, dstSize);
}

void *lookupCallback(int id)
{
    return MemoryStream::find(id);
}

} // namespace

// A capacity of zero or less becomes 0 with a one-byte buffer. write then refuses all but empty
// input, and the fill count stays 0, so read never reaches its modulo by m_capacity.
MemoryStream::MemoryStream(int capacity, const char *name)
    : m_capacity(std::max(capacity, 0))
    , m_name(name ? QString::fromUtf8(name) : QString())
    , m_id(takeId(this))
    , m_buffer(new char[size_t(std::max(capacity, 1))])
{}

MemoryStream::~MemoryStream()
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    r.rings.erase(m_id);
}

MemoryStream *MemoryStream::find(int id)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    const auto it = r.rings.find(id);
    return it == r.rings.end() ? nullptr : it->second;
}

int MemoryStream::read(char *dst, int maxBytes)
{
    if (!dst || maxBytes <= 0)
        return 0;
    while (!m_closed) {
        const int fill = m_fill.load();
        if (fill > 0) {
            const int n = std::min(fill, maxBytes);
            // With capacity 10, m_readPos 8 and n 4, first is 2: bytes 8 and 9 are copied, then 0
            // and 1, and m_readPos becomes 2.
            const int first = std::min(n, m_capacity - m_readPos);
            std::memcpy(dst, m_buffer.get() + m_readPos, size_t(first));
            std::memcpy(dst + first, m_buffer.get(), size_t(n - first));
            QMutexLocker lock(&m_mutex);
            // Given back only after the copy; any earlier and the writer could overwrite bytes
            // still being read.
            m_fill -= n;
            m_readPos = (m_readPos + n) % m_capacity;
            return n;
        }
        QThread::msleep(10);
    }
    return 0;
}

bool MemoryStream::write(const char *src, int length)
{
    if (length < 0 || length > m_capacity || m_closed || (length > 0 && !src))
        return false;
    if (length == 0)
        return true;
    // Only write adds to m_fill, so with one writer the room found here cannot shrink before the
    // copy.
    while (m_capacity - m_fill.load() < length) {
        if (m_closed)
            return false;
        QThread::msleep(10);
    }
    const int first = std::min(length, m_capacity - m_writePos);
    std::memcpy(m_buffer.get() + m_writePos, src, size_t(first));
    std::memcpy(m_buffer.get(), src + first, size_t(length - first));
    QMutexLocker lock(&m_mutex);
    m_fill += length;
    m_writePos = (m_writePos + length) % m_capacity;
    return true;
}

void MemoryStream::close()
{
    m_closed = true;
}

int MemoryStream::formatName(char *dst, int dstSize) const
{
    if (!dst || dstSize <= 0)
        return 0;
    const QByteArray utf8 = m_name.toUtf8();
    const int n = std::min(int(utf8.size()), dstSize - 1);
    std::memcpy(dst, utf8.constData(), size_t(n));
    dst[n] = 0;
    return n;
}

MemorySourceCallbacks MemoryStream::makeSourceCallbacks(const MemoryStream *ring)
{
    MemorySourceCallbacks c;
    c.read = &readCallback;
    c.close = &closeCallback;
    c.formatName = &formatNameCallback;
    c.bufferSize = 0x100000;
    c.lookup = &lookupCallback;
    c.sourceId = ring ? ring->id() : 0;
    return c;
}

QList<MemoryStream *> MemoryStream::createSet(int videoCount, int audioCount)
{
    QList<MemoryStream *> list;
    if (videoCount + audioCount < 1)
        return list;
    for (int i = 0; i < videoCount; ++i)
        list << new MemoryStream(kSetCapacity, "h264");
    for (int i = 0; i < audioCount; ++i)
        list << new MemoryStream(kSetCapacity, "aac");
    return list;
}

void MemoryStream::destroyList(QList<MemoryStream *> &list)
{
    qDeleteAll(list);
    list.clear();
}
