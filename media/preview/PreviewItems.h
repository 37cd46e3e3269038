#pragma once

#include <QFuture>
#include <QImage>
#include <QMutex>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QTimer>
#include <atomic>

// Decodes a video file on a background task and offers its latest picture as
// an image at a fixed interval; with reconnect, plays the file again from its
// start when it ends.
// (A Qt Quick item already takes part in the QML parser's status calls.)
class PreviewWorker : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QImage image READ image)
public:
    explicit PreviewWorker(QQuickItem *parent = nullptr);
    ~PreviewWorker() override;

    QImage image() const;
    Q_INVOKABLE void startPreview(const QString &path, int updateInterval, bool needReconnect);
    Q_INVOKABLE void startPreview(const QString &path, int updateInterval)
    {
        startPreview(path, updateInterval, false);
    }
    Q_INVOKABLE void startPreview(const QString &path) { startPreview(path, 500, false); }
    Q_INVOKABLE void stopPreview();

signals:
    void previewImageUpdated(QImage image);
    void finished();

public slots:
    void onDecoderFinished();
    void previewTimerTimeout();

private:
    void decode();

    // ---- any thread
    std::atomic<bool> m_stopRequested{false};
    // ---- m_imageMutex: written by the task, read on the GUI thread
    mutable QMutex m_imageMutex;
    QImage m_image;
    // ---- GUI thread
    QString m_path;
    bool m_reconnect = false;
    QTimer m_timer;
    QFuture<void> m_task;
    // Every task sends one end notice: those of tasks a restart ended are stale.
    int m_tasksStarted = 0;
    int m_noticesSeen = 0;
};

// Shows one cell of a sprite sheet: cell itemIndex of a grid of cols columns,
// each itemWidth x itemHeight, drawn over the whole item.
class PreviewItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(int itemIndex READ itemIndex WRITE setItemIndex)
    Q_PROPERTY(int itemWidth READ itemWidth WRITE setItemWidth)
    Q_PROPERTY(int itemHeight READ itemHeight WRITE setItemHeight)
    Q_PROPERTY(int rows READ rows WRITE setRows)
    Q_PROPERTY(int cols READ cols WRITE setCols)
    Q_PROPERTY(QImage sourceImage READ sourceImage WRITE setSourceImage)
public:
    explicit PreviewItem(QQuickItem *parent = nullptr);

    void paint(QPainter *painter) override;
    // The part of the source image shown.
    QRect cellRect() const;

    int itemIndex() const { return m_itemIndex; }
    void setItemIndex(int v) { m_itemIndex = v; }
    int itemWidth() const { return m_itemWidth; }
    void setItemWidth(int v) { m_itemWidth = v; }
    int itemHeight() const { return m_itemHeight; }
    void setItemHeight(int v) { m_itemHeight = v; }
    int rows() const { return m_rows; }
    void setRows(int v) { m_rows = v; }
    int cols() const { return m_cols; }
    void setCols(int v) { m_cols = v; }
    QImage sourceImage() const { return m_sourceImage; }
    void setSourceImage(const QImage &image);

private:
    int m_itemIndex = 0;
    int m_itemWidth = 256;
    int m_itemHeight = 256;
    int m_rows = 2;
    int m_cols = 2;
    QImage m_sourceImage;
};
