/*
 * Fetches one picture per camera, one camera at a time. startCamera makes the RPC call on the
 * pool, onUrl checks the returned address and starts the download, onDownloaded decodes the
 * picture and hands it to the sinks, and next goes on to the following camera or ends the pass.
 * The pool job works on copies and posts its answer back, so the pass state is touched on the
 * object's own thread. m_token tells a current call's answer from a late one, m_reply does the
 * same for downloads, and an m_index of -1 means that no pass runs.
 */
#include "camapi/TCPPreviewThread.h"

#include "camapi/proto/camera.pb.h"
#include "camapi/rpc/OneCall.h"
#include "cloudapi/ZDProfileManager.h"
#include "core/StreamImageProvider.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDebug>
#include <QHostAddress>
#include <QImage>
#include <QImageReader>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace rpc = protobuf::socketrpc;

namespace {

// Largest picture decoded (the camera's frames are 1920x1080 or 3840x1920).
constexpr int kMaxSide = 8192;

} // namespace

TCPPreviewThread::TCPPreviewThread(QObject *parent)
    : CameraPreviewFetcher(parent)
{
    // With one thread the calls never overlap; a job queued after a timeout starts once the
    // earlier call has returned.
    m_pool.setMaxThreadCount(1);
    m_step.setSingleShot(true);
    connect(&m_step, &QTimer::timeout, this, &TCPPreviewThread::onStepTimeout);
    // The default sinks look the provider up at each use, so it may be set after this object is
    // made; while it is null, pictures are dropped.
    setSinks(
        [](const QString &id, const QImage &picture) {
            if (StreamImageProvider *provider = ZDProfileManager::instance()->imageProvider())
                provider->setImage(id, new QImage(picture));
        },
        [](quint32 id, const QString &url) { ZDProfileManager::instance()->setCameraThumbUrl(id, url); },
        [] {
            if (StreamImageProvider *provider = ZDProfileManager::instance()->imageProvider())
                provider->clearImages();
        });
}

TCPPreviewThread::~TCPPreviewThread()
{
    m_token = 0;
    if (m_reply)
        m_reply->abort();
    // Blocks until a call still on the pool has returned, so that no job outlives the object.
    m_pool.waitForDone();
}

void TCPPreviewThread::setSinks(ImageSink images, ThumbSink thumbs, std::function<void()> clearImages)
{
    m_images = std::move(images);
    m_thumbs = std::move(thumbs);
    m_clear = std::move(clearImages);
}

QString TCPPreviewThread::pictureId(const QString &url)
{
    return QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Md5).toHex());
}

void TCPPreviewThread::updatePreviews(const QList<CameraRecord> &cameras)
{
    if (m_clear)
        m_clear();
    // A request during a pass starts nothing but is still answered with the signal; the running
    // pass goes on with its own list.
    if (running()) {
        qDebug() << "Preview updater not stopped, return!";
        emit previewRecieved();
        return;
    }
    m_stop = false;
    m_cameras.clear();
    for (const CameraRecord &r : cameras)
        m_cameras.append({r.id, r.settings.about.IpAddress, r.settings.bluetoothPassword});
    // m_index is still -1 here, so an empty list leaves no pass running.
    if (m_cameras.isEmpty()) {
        emit previewRecieved();
        return;
    }
    m_index = 0;
    startCamera();
}

void TCPPreviewThread::requestStop()
{
    // Only marks the pass. The step in progress ends first, by its result or its timeout, and then
    // the pass closes without previewRecieved.
    if (running())
        m_stop = true;
}

void TCPPreviewThread::startCamera()
{
    const Camera camera = m_cameras.at(m_index);
    qDebug().noquote() << "TCPPreviewUpdater: run get preview for camera: " << camera.ip;
    // A new number for each call; the answer must bring it back to be accepted.
    const quint64 token = ++m_token;
    const int port = m_port;
    const int bound = m_stepMs;
    QPointer<TCPPreviewThread> self(this);
    m_step.start(m_stepMs);
    m_pool.start([self, token, camera, port, bound] {
        ZelvoRPC::GetPreviewRequest request;
        request.set_password(camera.password.toStdString());
        request.set_index(0);
        ZelvoRPC::GetPreviewResponse response;
        const rpc::CallOutcome call = rpc::callOnce(camera.ip.toStdString(), port, rpc::boundedBy(bound),
                                                    &ZelvoRPC::CameraService_Stub::getPreview, request, &response);
        qDebug().noquote() << "TCPPreviewUpdater: camera " << camera.ip
                           << " recieved result: " << QString::fromStdString(call.errorText);
        QString url;
        // A failed call, another result or a missing address all leave the url empty, which onUrl
        // treats as a camera to skip.
        if (!call.failed && response.result() == ZelvoRPC::GetPreviewResponse::SUCCESS && response.has_url())
            url = QString::fromStdString(response.url());
        QMetaObject::invokeMethod(
            self.data(),
            [self, token, url] {
                if (self)
                    self->onUrl(token, url);
            },
            Qt::QueuedConnection);
    });
}

void TCPPreviewThread::onUrl(quint64 token, const QString &url)
{
    // If the first call has token 1, its timeout raises m_token to 2 and the next camera's call
    // gets 3, so the first answer, arriving late with 1, is ignored.
    if (token != m_token || !running())
        return;
    m_step.stop();
    if (m_stop) {
        endPass(false);
        return;
    }
    const Camera &camera = m_cameras.at(m_index);
    const QUrl address(url, QUrl::StrictMode);
    // The camera names a picture of its own: plain HTTP from its address.
    if (url.isEmpty() || !address.isValid() || address.scheme() != QLatin1String("http")
        || QHostAddress(address.host()) != QHostAddress(camera.ip)) {
        if (!url.isEmpty())
            qDebug() << "TCPPreviewUpdater: the camera's preview address is not its own; ignored";
        next();
        return;
    }
    qDebug().noquote() << "TCPPreviewUpdater: camera " << camera.ip << " load preview.";
    m_url = url;
    QNetworkRequest request(address);
    // A redirect is not followed, as it could lead away from the camera's own address. It arrives
    // as a 3xx status and fails the test for 200 in onDownloaded.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_network.get(request);
    m_reply->setReadBufferSize(0);
    QNetworkReply *reply = m_reply;
    // The body is held in memory, so its size is checked as it grows. Above 16 MiB (16777216
    // bytes) the abort makes the reply finish with an error, and the pass moves on to the next
    // camera.
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > kMaxPictureBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onDownloaded(reply); });
    // The download gets a full interval of its own, so one camera can take up to two steps, 10
    // seconds by default.
    m_step.start(m_stepMs);
}

void TCPPreviewThread::onDownloaded(QNetworkReply *reply)
{
    // Comes before the check, so that replies given up by a timeout are freed as well.
    reply->deleteLater();
    if (reply != m_reply || !running())
        return;
    m_step.stop();
    m_reply = nullptr;
    const Camera &camera = m_cameras.at(m_index);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && status == 200 && !m_stop) {
        const QString url = m_url;
        QByteArray body = reply->readAll();
        QBuffer buffer(&body);
        QImageReader reader(&buffer);
        // The size is read from the header before any pixels are decoded. An unknown size, or a
        // side above 8192 such as 9000x100, leaves the picture null and the camera without a new
        // thumbnail.
        const QSize size = reader.size();
        QImage picture;
        if (size.isValid() && size.width() <= kMaxSide && size.height() <= kMaxSide)
            picture = reader.read();
        if (!picture.isNull()) {
            const QString id = pictureId(url);
            // The centre of the camera's 1920x1080 frame.
            if (m_images)
                m_images(id, picture.copy(320, 180, 1280, 720));
            // Reported after the picture is stored, so that whoever loads the thumbnail address at
            // once finds it under that id.
            if (m_thumbs)
                m_thumbs(camera.id, QStringLiteral("image://streamimages/") + id);
            qDebug().noquote() << "TCPPreviewUpdater: camera " << camera.ip << " finished. url recieved: " << id;
        } else {
            qDebug().noquote() << "TCPPreviewUpdater: camera " << camera.ip << " sent no readable picture";
        }
    }
    if (m_stop) {
        endPass(false);
        return;
    }
    next();
}

void TCPPreviewThread::onStepTimeout()
{
    qDebug() << "void TCPPreviewThread::onTimeOutTriggered()";
    ++m_token; // the call's late answer is ignored
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        // Cleared before the abort, which emits finished at once and so re-enters onDownloaded.
        // That call then sees a reply other than m_reply and returns; otherwise next would run
        // twice and a camera would be left out.
        m_reply = nullptr;
        reply->abort();
    }
    if (m_stop) {
        endPass(false);
        return;
    }
    next();
}

void TCPPreviewThread::next()
{
    // With three cameras the index goes 0, 1, 2, and reaching 3 ends the pass. Failed cameras
    // count like the others, so the pass reports its end even if no picture came.
    if (++m_index >= m_cameras.size()) {
        endPass(true);
        return;
    }
    startCamera();
}

void TCPPreviewThread::endPass(bool report)
{
    // Reset before the signal, so that a slot that calls updatePreviews from previewRecieved finds
    // no pass running and can start a new one.
    m_index = -1;
    m_stop = false;
    m_cameras.clear();
    if (report)
        emit previewRecieved();
}
