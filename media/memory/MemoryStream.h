#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <atomic>
#include <memory>

// The table through which a decoder reads an in-memory source: plain
// callbacks over an opaque ring pointer, found again by the ring's id.
struct MemorySourceCallbacks {
    int (*read)(void *ring, char *dst, int maxBytes) = nullptr; // 0 at the end
    void (*close)(void *ring) = nullptr;
    int (*formatName)(void *ring, char *dst, int dstSize) = nullptr; // length written, 0 for none
    int bufferSize = 0;
    void *(*lookup)(int id) = nullptr; // null when no ring has that id
    int sourceId = 0;
};

// A named, fixed-size byte ring through which a producer feeds an elementary
// stream (raw H.264, AAC) to a decoder. One reader and one writer; both wait
// in 10 ms steps (the reader for data, the writer for room) until the ring is
// closed. Every ring has a process-wide id and is found through a registry.
class MemoryStream {
public:
    static constexpr int kSetCapacity = 1048576;

    MemoryStream(int capacity, const char *name);
    ~MemoryStream();
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;

    // Up to maxBytes unread bytes (waiting while there are none); 0 once closed.
    int read(char *dst, int maxBytes);
    // All or nothing; false at once for more than the capacity or a closed ring.
    bool write(const char *src, int length);
    // Readers and writers waiting return at their next check.
    void close();
    // The name with a terminating zero into dst (cut to dstSize - 1 bytes); its length.
    int formatName(char *dst, int dstSize) const;

    int id() const { return m_id; }
    int capacity() const { return m_capacity; }
    QString name() const { return m_name; }
    bool isClosed() const { return m_closed; }
    // Unread bytes. A producer that has written its last bytes waits for 0
    // before it closes: a closed ring reads as ended at once.
    int fill() const { return m_fill; }

    static MemoryStream *find(int id);
    static MemorySourceCallbacks makeSourceCallbacks(const MemoryStream *ring);
    // videoCount rings "h264" then audioCount rings "aac", 1 MiB each.
    static QList<MemoryStream *> createSet(int videoCount, int audioCount);
    static void destroyList(QList<MemoryStream *> &list);

private:
    // ---- fixed at construction
    const int m_capacity;
    const QString m_name;
    const int m_id;
    std::unique_ptr<char[]> m_buffer;

    // ---- m_mutex guards the counters; the bytes are copied outside it
    mutable QMutex m_mutex;
    int m_readPos = 0;  // the reader's
    int m_writePos = 0; // the writer's
    std::atomic<int> m_fill{0};
    std::atomic<bool> m_closed{false};
};
