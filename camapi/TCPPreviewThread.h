#pragma once

// Live preview pictures of the user's own cameras on the local network:
// camera after camera, a getPreview call gives the address of a current
// picture, which is downloaded, cut to its central 1280x720, stored in the
// stream image provider under the MD5 of its address and set as the
// camera's thumbnail ("image://streamimages/<id>").
//
// A pass works on a copy of the cameras' ids, addresses and codes taken at
// its start. The call runs on a worker thread, the download on the GUI
// thread; each step is bounded by 5000 ms. The picture is fetched only by
// plain HTTP from the camera's own address.

#include "cloudapi/RegistryWorkers.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <functional>

class QNetworkReply;
class StreamImageProvider;

class TCPPreviewThread : public CameraPreviewFetcher {
    Q_OBJECT
public:
    static constexpr int kStepMs = 5000;
    static constexpr int kCameraPort = 5000;
    // Largest picture body read.
    static constexpr qint64 kMaxPictureBytes = 16 * 1024 * 1024;

    // Where pictures go and where thumbnails are reported; either may be
    // replaced for tests.
    using ImageSink = std::function<void(const QString &id, const QImage &picture)>;
    using ThumbSink = std::function<void(quint32 cameraId, const QString &url)>;

    explicit TCPPreviewThread(QObject *parent = nullptr);
    ~TCPPreviewThread() override;

    void updatePreviews(const QList<CameraRecord> &cameras) override;
    void requestStop() override;
    bool running() const { return m_index >= 0; }

    // The lower-case hexadecimal MD5 of the address's UTF-8 bytes.
    static QString pictureId(const QString &url);

    void setSinks(ImageSink images, ThumbSink thumbs, std::function<void()> clearImages);
    void setCameraPort(int port) { m_port = port; }
    void setStepMs(int ms) { m_stepMs = ms; }

private:
    struct Camera {
        quint32 id = 0;
        QString ip;
        QString password;
    };

    void startCamera();
    void onUrl(quint64 token, const QString &url);
    void onDownloaded(QNetworkReply *reply);
    void onStepTimeout();
    void next();
    void endPass(bool report);

    ImageSink m_images;
    ThumbSink m_thumbs;
    std::function<void()> m_clear;
    int m_port = kCameraPort;
    int m_stepMs = kStepMs;
    QThreadPool m_pool;
    QNetworkAccessManager m_network;

    // ---- GUI thread ----
    QList<Camera> m_cameras;
    int m_index = -1;
    bool m_stop = false;
    quint64 m_token = 0;
    QTimer m_step;
    QPointer<QNetworkReply> m_reply;
    QString m_url; // the address the camera gave, as it gave it
};
