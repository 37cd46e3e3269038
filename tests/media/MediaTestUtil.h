#pragma once

#include "media/ThreadedVideoDecoder.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <atomic>
#include <functional>
#include <thread>

namespace zdtest::media {

inline bool waitOpened(ThreadedVideoDecoder &d, int timeoutMs = 15000)
{
    return zdtest::waitFor([&] { return d.openState() != ThreadedVideoDecoder::OpenPending; }, timeoutMs);
}

// Takes frames until the stream reports a non-frame code other than "not yet"
// (or `enough` says stop); every frame is released after `onFrame`. Returns
// the last code (2 end, 4 read failure) or -1 on time-out.
inline int takeAll(BaseStream *s, const std::function<bool(AVFrame *)> &onFrame, int timeoutMs = 15000)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        AVFrame *f = nullptr;
        const int code = s->takeFrame(&f, false);
        if (code == zd::media::Ready) {
            const bool more = onFrame(f);
            s->releaseFrame();
            if (!more)
                return 0;
            continue;
        }
        if (code != zd::media::NotReady)
            return code;
    }
    return -1;
}

inline QByteArray readPrefix(const QString &path, double fraction)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.read(qint64(double(f.size()) * fraction));
}

inline QString seiMediaPath(const QString &name)
{
    return zdtest::mediaPath(QStringLiteral("sei/") + name);
}

// Drains an audio stream on a thread of its own, as the audio player would,
// so a long video never waits behind a full audio ring.
class AudioDrain {
public:
    explicit AudioDrain(BaseStream *s)
        : m_thread([this, s] {
            while (!m_stop) {
                AVFrame *f = nullptr;
                if (s->takeFrame(&f, false) == zd::media::Ready)
                    s->releaseFrame();
            }
        })
    {}
    ~AudioDrain()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace zdtest::media
