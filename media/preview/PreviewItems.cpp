#include "media/preview/PreviewItems.h"

#include "media/preview/FrameImage.h"
#include "media/preview/PreviewFrameDecoder.h"

#include <QDebug>
#include <QPainter>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

PreviewWorker::PreviewWorker(QQuickItem *parent)
    : QQuickItem(parent)
{
    connect(this, &PreviewWorker::finished, this, &PreviewWorker::onDecoderFinished, Qt::QueuedConnection);
    connect(&m_timer, &QTimer::timeout, this, &PreviewWorker::previewTimerTimeout);
}

PreviewWorker::~PreviewWorker()
{
    m_stopRequested = true;
    m_task.waitForFinished();
}

QImage PreviewWorker::image() const
{
    QMutexLocker lock(&m_imageMutex);
    return m_image;
}

void PreviewWorker::startPreview(const QString &path, int updateInterval, bool needReconnect)
{
    // One decoding task at a time: the one running ends first (it may be
    // waiting on a peer that never answers, and would never end by itself).
    m_stopRequested = true;
    m_task.waitForFinished();
    m_reconnect = needReconnect;
    m_path = path;
    m_stopRequested = false;
    ++m_tasksStarted;
    m_task = QtConcurrent::run([this] { decode(); });
    m_timer.start(updateInterval);
}

void PreviewWorker::stopPreview()
{
    m_stopRequested = true;
}

void PreviewWorker::previewTimerTimeout()
{
    emit previewImageUpdated(image());
}

void PreviewWorker::decode()
{
    PreviewFrameDecoder decoder;
    decoder.init(nullptr, nullptr);
    decoder.setInterruptFlag(&m_stopRequested);
    if (decoder.open(m_path.toUtf8().toStdString())) {
        // Only a video at stream 0 is shown.
        const PreviewFrameDecoder::StreamInfo *info = decoder.info(0);
        if (info && info->codecContext) {
            const float fps = decoder.fps();
            // A rate that is not known shows 25 pictures a second.
            const int waitMs = fps > 0.5f && fps < 1000.0f ? int(1000.0f / fps) : 40;
            SwsContext *scaler = nullptr;
            while (!decoder.ended() && !m_stopRequested) {
                if (decoder.readNextFrame()) {
                    const AVFrame *f = decoder.frame();
                    scaler = sws_getCachedContext(scaler, f->width, f->height, AVPixelFormat(f->format), f->width,
                                                  f->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
                    // Each picture owns its pixels, so the image handed out stays valid.
                    const QImage picture = zd::media::scaledFrameImage(scaler, f, f->width, f->height);
                    if (!picture.isNull()) {
                        QMutexLocker lock(&m_imageMutex);
                        m_image = picture;
                    }
                }
                for (int slept = 0; slept < waitMs && !m_stopRequested; slept += 10)
                    QThread::msleep(std::min(10, waitMs - slept));
            }
            sws_freeContext(scaler);
        }
    }
    decoder.close();
    qDebug() << "finished";
    emit finished();
}

void PreviewWorker::onDecoderFinished()
{
    // The notice of a task that a restart ended comes while the next runs.
    if (++m_noticesSeen < m_tasksStarted)
        return;
    if (m_reconnect && !m_stopRequested) {
        m_task.waitForFinished();
        ++m_tasksStarted;
        m_task = QtConcurrent::run([this] { decode(); });
    } else {
        m_timer.stop();
    }
}

PreviewItem::PreviewItem(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{}

void PreviewItem::setSourceImage(const QImage &image)
{
    m_sourceImage = image;
    update();
}

QRect PreviewItem::cellRect() const
{
    const int cols = m_cols > 0 ? m_cols : 1; // a grid without columns shows its first cell
    const int col = m_itemIndex % cols;
    const int row = m_itemIndex / cols;
    return QRect(m_itemWidth * col, m_itemHeight * row, m_itemWidth, m_itemHeight);
}

void PreviewItem::paint(QPainter *painter)
{
    painter->drawImage(QRectF(0, 0, width(), height()), m_sourceImage, QRectF(cellRect()));
}
