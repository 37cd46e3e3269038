#pragma once

#include <QHash>
#include <QQueue>
#include <QString>
#include <QThreadPool>
#include <QVector>
#include <atomic>
#include <mutex>

extern "C" {
struct AVFrame;
struct SwsContext;
}

class GLItem;

// What the player item keeps for its captures: the pending view screenshot,
// the pixel buffer its read-back goes through, the frames of the view
// recording and the pool the picture files are encoded and written on.
//
// A view screenshot is the current view drawn once more off screen before
// the drawers draw the frame; the render thread only copies the picture out
// of the read-back, and the JPEG encoding and writing run on the writer
// pool.
class GLItemCapture {
public:
    explicit GLItemCapture(GLItem *item);
    ~GLItemCapture();

    // GUI thread: the request joins those not yet served, the pending flag
    // is set last. Requests that meet before one frame share its picture.
    void requestScreenshot(const QString &path, bool thumbnail);

    // Render thread, context current.
    void shootView();
    void encodePicture(uchar *rgb, int width, int height);

    // GUI thread: the outcome of the shots finished since they were asked
    // for, by path.
    void forgetShot(const QString &path)
    {
        if (m_finishedShots.remove(path))
            m_finishedOrder.removeOne(path);
    }
    bool shotOutcome(const QString &path, bool *ok) const
    {
        const auto it = m_finishedShots.constFind(path);
        if (it == m_finishedShots.constEnd())
            return false;
        *ok = it.value();
        return true;
    }

    // Runs `job` on the writer pool; waitForWrites() waits for all of them.
    template<typename Job> void write(Job job) { m_writers.start(std::move(job)); }
    void waitForWrites() { m_writers.waitForDone(); }

private:
    GLItem *m_item;

    // ==== Guarded by m_requestLock: the view screenshots asked for ====
    struct ShotRequest {
        QString path;
        bool thumbnail = false;
    };
    std::mutex m_requestLock;
    QVector<ShotRequest> m_requests;
    std::atomic<bool> m_requestPending{false};

    // ==== Render thread: the view recording's conversion ====
    AVFrame *m_encDstFrame = nullptr;
    SwsContext *m_encScaler = nullptr;
    int64_t m_encFrameCount = 0;

    // ==== GUI thread: the latest outcomes, oldest first in m_finishedOrder ====
    static constexpr int kKeptOutcomes = 64;
    void keepOutcome(const QString &path, bool ok);
    QHash<QString, bool> m_finishedShots;
    QQueue<QString> m_finishedOrder;

    // ==== Any thread: encoding and writing of picture files ====
    QThreadPool m_writers;
};
