// Snapshots of the shown frame set and the preview pictures a source shows
// while it connects. Render thread, except where a function says otherwise.
#include "core/Config.h"
#include "core/Paths.h"
#include "media/events/EventQueue.h"
#include "player/CaptureFiles.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "render/FramebufferRenderController.h"
#include "render/RenderController.h"
#include "render/SemispheresRenderController.h"
#include "render/ShaderInstance.h"
#include "stitching/SectorsRenderController.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>
#include <QtConcurrent>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
}

namespace {
constexpr int kMaxPreviewPictures = 5;
constexpr int kMaxPreviewSide = 8192;
// A source whose profile shows one sphere is written as it comes.
constexpr int kSingleSphereCamera = 3;

// Writer thread: a snapshot file's outcome, told the way finishSnapshot
// tells it; the item may be gone by then.
void announceWritten(const QPointer<GLItem> &item, const QString &path, bool ok)
{
    EventQueue::instance()->post(new Callback(EventQueue::SaveResult, ok ? 1 : 0));
    if (item) {
        item->report(&GLItemNews::eventPosted, int(EventQueue::SaveResult), ok ? 1 : 0);
        item->report(&GLItemNews::shotFinished, path, ok);
    }
}
} // namespace

void GLDrawer::setSnapshotPath(const QString &path)
{
    std::lock_guard<std::mutex> lock(m_snapshotLock);
    const bool unservedPath = m_snapshotUnserved && !m_snapshotPath.isEmpty() && m_snapshotPath != path;
    if (path.isEmpty()) {
        // Cleared (the video stopped): a file asked for before is not
        // written later, when a new request brings the next source's frames.
        if (unservedPath)
            m_cancelledSnapshotPaths.append(m_snapshotPath);
        m_cancelledSnapshotPaths.append(m_waitingSnapshotPaths);
        m_waitingSnapshotPaths.clear();
    } else if (unservedPath && !m_waitingSnapshotPaths.contains(m_snapshotPath)) {
        // Snapshots asked for in quick succession, before a frame set came:
        // the earlier file is still written (with the same set), not
        // forgotten with its caller waiting.
        m_waitingSnapshotPaths.append(m_snapshotPath);
    }
    m_waitingSnapshotPaths.removeAll(path);
    m_cancelledSnapshotPaths.removeAll(path);
    m_snapshotPath = path;
    m_snapshotUnserved = !path.isEmpty();
}

QString GLDrawer::snapshotPath() const
{
    std::lock_guard<std::mutex> lock(m_snapshotLock);
    return m_snapshotPath;
}

void GLDrawer::serveSnapshot(const QVector<AVFrame *> &frames)
{
    QElapsedTimer timer;
    timer.start();
    QString path;
    QStringList earlier;
    QStringList cancelled;
    {
        std::lock_guard<std::mutex> lock(m_snapshotLock);
        path = m_snapshotPath;
        earlier.swap(m_waitingSnapshotPaths);
        cancelled.swap(m_cancelledSnapshotPaths);
        m_snapshotUnserved = false;
    }
    cancelled.removeDuplicates();
    for (const QString &p : qAsConst(cancelled))
        finishSnapshot(p, false);
    if (!path.isEmpty()) {
        const ProfilePtr profile = m_source ? m_source->currentProfile() : ProfilePtr();
        const int mode = profile && profile->camera.type == kSingleSphereCamera ? 0 : 1;
        for (const QString &p : qAsConst(earlier))
            takeSnapshot(frames, QStringList{p}, mode);
        takeSnapshot(frames, QStringList{path}, mode);
    } else if (m_source) {
        const int quality = m_source->selectedQuality();
        const QList<StreamUrl> urls = m_source->urls.value(quality);
        QStringList paths;
        if (!urls.isEmpty() && !urls.first().url.isEmpty())
            for (int i = 0; i < frames.size(); ++i)
                paths.append(imageCacheFilePath(QUrl(urls.first().url), quality, i));
        paths.removeAll(QString());
        qDebug() << "preview snapshot:" << paths;
        takeSnapshot(frames, paths, 0);
    }
    qDebug() << "take snapshot" << timer.elapsed();
}

void GLDrawer::takeSnapshot(const QVector<AVFrame *> &frames, const QStringList &paths, int mode)
{
    const int n = std::min(frames.size(), paths.size());
    if (n == 0) {
        // Nothing can be written: whoever waits for a file goes on.
        for (const QString &p : paths)
            finishSnapshot(p, false);
        return;
    }
    if (mode == 1) {
        if (!writeUnwrappedSnapshot(frames, paths.first()))
            finishSnapshot(paths.first(), false);
        return;
    }
    // Mode 0: each frame's own picture. The conversion and the JPEG
    // encoding run on the writer thread, on references to the frames that
    // stay valid after the pipeline takes its frames back.
    for (int i = 0; i < n; ++i) {
        AVFrame *ref = av_frame_clone(frames.at(i));
        const QString path = paths.at(i);
        if (!ref) {
            finishSnapshot(path, false);
            continue;
        }
        QPointer<GLItem> item(m_item);
        m_snapshotWriters.start([ref, path, item]() mutable {
            const bool ok = capture::writeJpeg(capture::frameToImage(ref), path);
            av_frame_free(&ref);
            announceWritten(item, path, ok);
        });
    }
}

void GLDrawer::finishSnapshot(const QString &path, bool ok)
{
    post(EventQueue::SaveResult, ok ? 1 : 0);
    if (m_item)
        m_item->report(&GLItemNews::shotFinished, path, ok);
}

namespace {

// An off-screen target that keeps the one picture it reads back instead of
// writing it on the render thread.
class SnapshotTarget : public FramebufferRenderController {
public:
    SnapshotTarget(BaseDrawer *drawer, int width, int height)
        : FramebufferRenderController(drawer, width, height, 2)
    {}
    void capture(const QString &path) { savePath = path; }
    void saveFrame(const uchar *pixels, int w, int h, const QString &) override
    {
        if (pixels && w > 0 && h > 0)
            picture = QImage(pixels, w, h, w * 3, QImage::Format_RGB888).copy();
    }
    // Draws `inner` (whose output shader, if any, the target owns) over the
    // frame set once and answers the picture read back.
    QImage draw(RenderController *inner, ShaderInstance *output, const QVector<AVFrame *> &frames, const QString &path)
    {
        setInnerController(inner, output);
        setFrames(-1, frames, false);
        capture(path);
        render();
        setInnerController(nullptr, nullptr);
        return picture;
    }
    QImage picture;
};

constexpr int kUnwrappedWidth = 4096;
constexpr int kUnwrappedHeight = 2048;

// The two lenses laid flat, turned into the equirectangular picture by the
// unwarp shader as the drawer's own unwrapped view is.
QImage drawTwoLensSnapshot(BaseDrawer *drawer, SnapshotTarget &target, const Profile &profile,
                           const QVector<AVFrame *> &frames, const QString &path)
{
    auto inner = std::make_unique<SemispheresRenderController>(drawer, true, true);
    inner->setViewport(drawer->m_viewports.first());
    const Semisphere &second = profile.lenses[1];
    if (std::fabs(second.radius) < 1e-10f || std::fabs(second.rad_x) < 1e-10f || std::fabs(second.rad_y) < 1e-10f) {
        inner->lensCount = 1;
        inner->resetBorderColors();
    }
    auto *shader = static_cast<UnwarpShader *>(createShader(5));
    shader->setRotationMatrix(drawer->unwrapRotation());
    shader->rgbTexture = 1.0f;
    shader->setAspectScaleShift(1, 1, 1, 0, 0);
    shader->setColorMatrices({0});
    return target.draw(inner.get(), shader, frames, path);
}

} // namespace

bool GLDrawer::writeUnwrappedSnapshot(const QVector<AVFrame *> &frames, const QString &path)
{
    const ProfilePtr profile = m_source ? m_source->currentProfile() : ProfilePtr();
    if (!profile || m_viewports.isEmpty())
        return false;
    SnapshotTarget target(this, kUnwrappedWidth, kUnwrappedHeight);
    if (!target.framebuffer())
        return false;
    target.setViewport(m_viewports.first());
    QImage picture;
    if (m_viewType == VIEW_REACTOR && SectorsRenderController::canShow(*profile)) {
        // The sectors laid flat are the equirectangular picture already.
        SectorsRenderController sectors(this, true);
        picture = target.draw(&sectors, nullptr, frames, path);
    } else {
        picture = drawTwoLensSnapshot(this, target, *profile, frames, path);
    }
    if (picture.isNull())
        return false;
    // The encoding and the file go to the writer thread; the answer comes
    // from there.
    QPointer<GLItem> item(m_item);
    m_snapshotWriters.start([picture, path, item] { announceWritten(item, path, capture::writeJpeg(picture, path)); });
    return true;
}

void GLDrawer::encodeVideoPacket(const uchar *rgb, int width, int height)
{
    if (m_item)
        m_item->encodeVideoPacket(const_cast<uchar *>(rgb), width, height);
}

// ---------------------------------------------------------------------------
// Preview pictures

QStringList GLDrawer::collectPreviewFiles(const Source &source)
{
    QStringList files;
    const int quality = source.selectedQuality();
    const QList<StreamUrl> urls = source.urls.value(quality);
    if (urls.isEmpty() || urls.first().url.isEmpty())
        return files;
    const QString cachePath = imageCacheFilePath(QUrl(urls.first().url), quality, -1);
    if (cachePath.isEmpty())
        return files;
    const QFileInfo info(cachePath);
    const QDir folder = info.absoluteDir();
    for (int i = 0; i < kMaxPreviewPictures; ++i) {
        const QString name = info.fileName() + QStringLiteral("_P") + QString::number(i) + QStringLiteral(".jpg");
        if (QFileInfo(folder.filePath(name)).isFile())
            files.append(folder.absoluteFilePath(name));
    }
    return files;
}

QVector<QImage> GLDrawer::loadPreviewPictures(const QStringList &files)
{
    QVector<QImage> pictures;
    for (const QString &file : files) {
        // The header says how big the picture is before anything is
        // decoded: a file claiming more than any lens gives is no preview
        // (decoding it would take gigabytes, and no texture could hold it).
        QImageReader reader(file);
        const QSize size = reader.size();
        if (!size.isValid() || size.width() > kMaxPreviewSide || size.height() > kMaxPreviewSide)
            continue;
        QImage image = reader.read();
        // A file that is no picture is no preview either.
        if (image.isNull())
            continue;
        if (image.format() != QImage::Format_RGB888)
            image = image.convertToFormat(QImage::Format_RGB888);
        pictures.append(image);
    }
    return pictures;
}

void GLDrawer::startPreviewPreload()
{
    if (!m_source || m_preloadWaiting)
        return;
    // Both lenses show a still picture until the stream's first set.
    m_stillImageFlags = QByteArray(2, '\1');
    const QStringList files = collectPreviewFiles(*m_source);
    m_preload = QtConcurrent::run(QThreadPool::globalInstance(), &GLDrawer::loadPreviewPictures, files);
    m_preloadWaiting = true;
}

void GLDrawer::showPreloadedPictures()
{
    if (!m_preloadWaiting || !m_preload.isFinished())
        return;
    m_preloadWaiting = false;
    m_previewPictures = m_preload.result();
    m_preload = QFuture<QVector<QImage>>();
    // The stream's frames came first: they stay.
    if (!m_mainController || m_previewPictures.isEmpty() || m_stillImageFlags.count('\1') == 0)
        return;
    QVector<DecodedFrame> frames;
    for (const QImage &image : qAsConst(m_previewPictures)) {
        DecodedFrame f;
        f.planes[0] = image.constBits();
        f.width = image.width();
        f.height = image.height();
        frames.append(f);
    }
    m_mainController->uploadFrames(-1, frames, true);
    m_previewPicturesShown += frames.size();
}
