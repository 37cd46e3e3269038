// The player item's captures: view screenshots, source snapshots, the view
// recording and the spherical metadata of recorded files.
#include "player/GLItemCapture.h"

#include "core/Config.h"
#include "core/Paths.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/VideoEncoder.h"
#include "media/events/EventQueue.h"
#include "media/frames/FrameUtils.h"
#include "media/preview/ThumbnailFit.h"
#include "player/CaptureFiles.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "render/FramebufferRenderController.h"
#include "render/GLFunctions.h"
#include "render/RenderController.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {
constexpr int kScreenshotQuality = 90;
constexpr int kViewRecordingWidth = 4096;
constexpr int kViewRecordingHeight = 2048;
// View screenshots waiting for a frame. A view that never shows a picture
// serves none, so a caller asking again and again must not grow the list
// without end.
constexpr int kMaxPendingShots = 32;
// A view screenshot's thumbnail is 400 pixels wide with the height in
// proportion, as long as a JPEG can hold that height (libjpeg's limit); a
// thinner view than that gets the height a JPEG holds and the width in
// proportion, and no side below the thumbnails' smallest.
const QSize kScreenshotThumbnailBox(zd::media::kThumbnailWidth, 65500);
} // namespace

// ---------------------------------------------------------------------------
// GLItemCapture

GLItemCapture::GLItemCapture(GLItem *item)
    : m_item(item)
{
    // Pictures are written one after another, in the order asked for.
    m_writers.setMaxThreadCount(1);
    // Kept for a wait that starts after the answer came (queued to the GUI
    // thread, whichever thread answered).
    QObject::connect(item->news(), &GLItemNews::shotFinished, item,
                     [this](const QString &path, bool ok) { keepOutcome(path, ok); });
}

void GLItemCapture::keepOutcome(const QString &path, bool ok)
{
    // Default screenshot names carry the time, so every shot is a new path:
    // only the latest outcomes are kept, enough for any wait that is running.
    if (!m_finishedShots.contains(path))
        m_finishedOrder.enqueue(path);
    m_finishedShots.insert(path, ok);
    while (m_finishedOrder.size() > kKeptOutcomes)
        m_finishedShots.remove(m_finishedOrder.dequeue());
}

GLItemCapture::~GLItemCapture()
{
    m_writers.waitForDone();
    av_frame_free(&m_encDstFrame);
    sws_freeContext(m_encScaler);
}

void GLItemCapture::requestScreenshot(const QString &path, bool thumbnail)
{
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        // A second request for the same file before the frame came is the
        // same shot; any other one is kept: each asked-for file is written
        // or answered as failed, none is dropped in silence.
        auto same =
            std::find_if(m_requests.begin(), m_requests.end(), [&](const ShotRequest &r) { return r.path == path; });
        if (same != m_requests.end()) {
            same->thumbnail = thumbnail;
        } else if (m_requests.size() >= kMaxPendingShots) {
            // Answered at once, as any shot that cannot be taken.
            qWarning() << "too many screenshots pending, refused" << path;
            m_item->report(&GLItemNews::shotFinished, path, false);
            return;
        } else {
            m_requests.append({path, thumbnail});
        }
    }
    m_requestPending.store(true, std::memory_order_release);
}

void GLItemCapture::shootView()
{
    if (!m_requestPending.load(std::memory_order_acquire))
        return;
    GLDrawer *drawer = m_item->drawer(0);
    Viewport *view = m_item->viewport(0);
    RenderController *strategy = drawer ? drawer->mainController() : nullptr;
    // The request waits for a view that shows a picture.
    if (!view || !strategy || !strategy->hasTextures())
        return;
    QVector<ShotRequest> requests;
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        requests.swap(m_requests);
        m_requestPending.store(false, std::memory_order_relaxed);
    }
    if (requests.isEmpty())
        return;
    QElapsedTimer timer;
    timer.start();
    // The view drawn once more off screen, at its own size with the width
    // a multiple of 4 (whole RGB rows), without the headset's eye views.
    const int width = view->width & ~3;
    const int height = view->height;
    QImage picture;
    if (width > 0 && height > 0) {
        RenderController *inner = strategy;
        if (Config::instance()->isOculusEnabled())
            if (auto *wrapper = dynamic_cast<FramebufferRenderController *>(strategy))
                inner = wrapper->inner() ? wrapper->inner() : strategy;
        FramebufferRenderController target(drawer, width, height, 2);
        target.setViewport(view);
        auto *shader = new PlainShader(false, false);
        // It samples the off-screen picture, which is RGB.
        shader->rgbTexture = 1.0f;
        shader->setAspectScaleShift(1, 1, 1, 0, 0);
        shader->setColorMatrices({0});
        // The picture is encoded and written on the writer thread; here it is
        // only copied out of the mapped read-back.
        target.setScreenshotWriter([&picture](const uchar *rgb, int w, int h, const QString &, bool) {
            picture = QImage(rgb, w, h, w * 3, QImage::Format_RGB888).copy();
        });
        target.setInnerController(inner, shader);
        // While the view is being encoded the controller reads nothing back:
        // no picture, no event.
        target.requestSave(requests.first().path, requests.first().thumbnail);
        target.setInnerController(nullptr, nullptr);
    }
    qDebug() << "takeScreenShot" << timer.elapsed();
    for (const ShotRequest &request : qAsConst(requests)) {
        const QString path = request.path;
        const bool thumbnail = request.thumbnail;
        if (picture.isNull()) {
            // Whoever waits for the file is told it will not come.
            m_item->report(&GLItemNews::shotFinished, path, false);
            continue;
        }
        m_item->report(&GLItemNews::eventPosted, int(EventQueue::ScreenshotFrame), 1);
        QPointer<GLItem> item(m_item);
        write([item, picture, path, thumbnail] {
            const QImage image = thumbnail
                ? picture.scaled(zd::media::fittedThumbnailSize(picture.size(), kScreenshotThumbnailBox),
                                 Qt::IgnoreAspectRatio, Qt::FastTransformation)
                : picture;
            const bool ok = capture::writeJpeg(image, path, kScreenshotQuality);
            qDebug().noquote() << "Screenshots" << (ok ? "WAS" : "WAS NOT") << "successfully written to '" + path + "'";
            // The item waits for its writes before it goes.
            if (item)
                item->report(&GLItemNews::shotFinished, path, ok);
        });
    }
}

void GLItemCapture::encodePicture(uchar *rgb, int width, int height)
{
    VideoEncoder *encoder = VideoEncoder::instance();
    if (!encoder->isActive() && !encoder->isStarted()) {
        qDebug() << "virtual void GLItem::encodeVideoPacket(uchar*, int, int)";
        return;
    }
    // The picture is the running output's: converted while that output
    // stops and another starts, it goes into neither.
    const std::shared_ptr<OutputState> output = encoder->output();
    if (!rgb || width <= 0 || height <= 0)
        return;
    QElapsedTimer timer;
    timer.start();
    // A picture of another size (another conversion) gets a frame of its own
    // size; the old one would be written past.
    if (m_encDstFrame && (m_encDstFrame->width != width || m_encDstFrame->height != height))
        av_frame_free(&m_encDstFrame);
    if (!m_encDstFrame) {
        m_encDstFrame = allocVideoFrame(width, height, AV_PIX_FMT_YUV420P);
        if (!m_encDstFrame)
            return;
    }
    // The read-back rows are packed RGB, without padding.
    const uint8_t *const source[4] = {rgb, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {width * 3, 0, 0, 0};
    m_encScaler = sws_getCachedContext(m_encScaler, width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUV420P,
                                       SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_encScaler)
        return;
    sws_scale(m_encScaler, source, sourceStride, 0, height, m_encDstFrame->data, m_encDstFrame->linesize);
    const qint64 t1 = timer.restart();
    GLDrawer *drawer = m_item->drawer(0);
    RenderController *strategy = drawer ? drawer->mainController() : nullptr;
    // The picture carries the time of the frame set it was drawn from; a
    // strategy that knows none numbers the pictures.
    m_encDstFrame->pts = strategy && strategy->framePts > 0 ? strategy->framePts : m_encFrameCount;
    ++m_encFrameCount;
    encoder->putFrame(m_encDstFrame, output);
    const qint64 t2 = timer.elapsed();
    qDebug() << "sws_scale: " << t1 << "encode: " << t2;
}

// ---------------------------------------------------------------------------
// GLItem: requests (GUI thread)

QString GLItem::defaultScreenshotPath() const
{
    QString name;
    if (GLDrawer *d = drawer(0))
        if (SourcePtr source = d->currentSource())
            name = source->name;
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    return galleryPath() + QStringLiteral("/Screenshot_") + name + QLatin1Char('_')
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd_hh.mm.ss.zzz")) + QStringLiteral(".jpg");
}

void GLItem::takeShot(bool isScreenshot, QString shot_path, bool isThumbnail)
{
    const QString path = shot_path.isEmpty() ? defaultScreenshotPath() : shot_path;
    m_capture->forgetShot(path);
    if (isScreenshot) {
        requestViewScreenshot(path, isThumbnail);
    } else if (!takeSourceSnapshot(path.toUtf8().toStdString())) {
        // Nothing will write the file: a caller waiting for it goes on.
        emit m_news->shotFinished(path, false);
    }
    emit shotSaved(path);
}

void GLItem::requestViewScreenshot(QString path, bool thumbnail)
{
    m_capture->requestScreenshot(path, thumbnail);
    for (const std::unique_ptr<GLDrawer> &d : m_drawers)
        if (d)
            d->wantNextPass();
    requestRepaint();
}

bool GLItem::takeSourceSnapshot(std::string path)
{
    GLDrawer *d = drawer(0);
    if (!d)
        return false;
    EventQueue::instance()->post(new Callback(EventQueue::SaveResult, 3));
    emit m_news->eventPosted(EventQueue::SaveResult, 3);
    d->setSnapshotPath(QString::fromStdString(path));
    d->requestSnapshot();
    requestRepaint();
    return true;
}

void GLItem::cacheSnapshot()
{
    if (GLDrawer *d = drawer(0)) {
        d->requestSnapshot();
        requestRepaint();
    }
}

void GLItem::startViewRecording(QString path)
{
    UnwrapSettings unwrap = Config::instance()->unwrapSettings();
    unwrap.enabled = true;
    unwrap.class_ = 2;
    unwrap.width = kViewRecordingWidth;
    unwrap.height = kViewRecordingHeight;
    unwrap.render_type = 2;
    Config::instance()->setUnwrapSettings(unwrap);
    // The view shown now is recorded: its source is already open.
    m_outputSourcePending = false;
    m_outputAwaitsSource = false;
    m_viewEncoding = true;
    // The encoder output runs through the controller that the off-screen
    // plane strategies hand their pictures to; the streams of the source
    // opened next (its sound among them) are announced to it.
    EncoderController *controller = EncoderController::instance();
    controller->setEncodingRequested(true);
    startOwnOutput(path);
    // The rendered pictures carry the player's frame times, in microseconds.
    VideoEncoder::instance()->setInputTimeBase({1, 1000000});
    controller->onStreamOpened();
    // The picture size is fixed by the first picture (4096 x 2048), once
    // the played input's video stream has given the time base.
    setFrameSkipping(false);
}

void GLItem::startOwnOutput(const QString &path)
{
    EncoderController *controller = EncoderController::instance();
    controller->startEncode(path);
    m_ownOutput = controller->outputNumber();
    m_lastStartedOutput = m_ownOutput;
}

bool GLItem::ownsOutputNews() const
{
    // The news of an output that ends after its page has closed is nobody's:
    // a later page that started nothing would take it for its own.
    const unsigned told = EncoderController::instance()->outputTold();
    return told != 0 && told == m_ownOutput;
}

void GLItem::stopViewRecording()
{
    m_viewEncoding = false;
    m_liveOutput = false;
    stopRender();
    UnwrapSettings unwrap = Config::instance()->unwrapSettings();
    unwrap.enabled = false;
    unwrap.render_type = 0;
    Config::instance()->setUnwrapSettings(unwrap);
    // No more rendered pictures are wanted; the output itself is finalised
    // by its owner.
    EncoderController::instance()->setEncodingRequested(false);
    VideoEncoder::instance()->setInputTimeBase({0, 0});
    setFrameSkipping(true);
}

QString GLItem::write360Metadata(QString path)
{
    switch (capture::markSpherical(path)) {
    case capture::SphericalMark::Marked: qDebug() << "Meta data successfully wrote"; return path;
    case capture::SphericalMark::AlreadySpherical:
        qInfo().noquote() << "The movie is spherical already:" << QFileInfo(path).fileName();
        return path;
    case capture::SphericalMark::Failed: break;
    }
    qDebug() << "Can't write 360 metadata.";
    return QString();
}

void GLItem::encodeVideoPacket(uchar *rgb, int width, int height)
{
    m_capture->encodePicture(rgb, width, height);
}

void GLItem::takeViewScreenshot()
{
    m_capture->shootView();
}

void GLItem::waitForCaptureWrites()
{
    m_capture->waitForWrites();
    if (GLDrawer *d = drawer(0))
        d->waitForSnapshotWrites();
}

bool GLItem::waitForShot(const QString &path, int timeoutMs)
{
    bool ok = false;
    if (m_capture->shotOutcome(path, &ok))
        return ok;
    QEventLoop loop;
    const QMetaObject::Connection c = connect(m_news.get(), &GLItemNews::shotFinished, &loop, [&](const QString &p) {
        if (p == path)
            loop.quit();
    });
    QTimer::singleShot(std::max(0, timeoutMs), &loop, &QEventLoop::quit);
    // The page may close the window, and with it this item, while the loop
    // runs: then nothing of the item is touched again.
    QPointer<GLItem> self(this);
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
    if (!self)
        return false;
    disconnect(c);
    if (m_capture->shotOutcome(path, &ok))
        return ok;
    qDebug().noquote() << "The shot" << path << "did not come in" << timeoutMs << "ms";
    return false;
}
