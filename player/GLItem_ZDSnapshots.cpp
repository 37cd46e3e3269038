// Snapshots of the shown camera or file as panorama JPEGs that other
// 360-degree viewers recognise (photo-sphere XMP), the conversion of the
// camera's ".jts" photos, and the preview pictures the gallery shows.
#include "cloudapi/ZDProfileManager.h"
#include "core/FreeSpace.h"
#include "core/Paths.h"
#include "media/preview/VideoThumbnail.h"
#include "player/GLDrawer.h"
#include "player/GLItem_ZD.h"
#include "player/PanoramaXmp.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

namespace {

constexpr qint64 kMinFreeForSnapshot = 1999999;
// The drawer writes the frame on its next pass; a stalled source or a
// request that the render side dropped must not hold the caller for ever.
constexpr int kSnapshotWaitMs = 20000;

// The converted photo beside a camera photo "x.jts": "x.jpg". Only the
// suffix of the file name changes (a folder named "*.jts" stays), and the
// result is never the photo itself.
QString convertedPhotoPath(const QString &jts)
{
    const int slash = jts.lastIndexOf(QLatin1Char('/'));
    QString name = jts.mid(slash + 1);
    if (name.endsWith(QLatin1String(".jts"), Qt::CaseInsensitive))
        name.chop(4);
    return jts.left(slash + 1) + name + QStringLiteral(".jpg");
}

} // namespace

bool GLItem_ZD::takeSnapshotZD(QString cameraName, bool isJTS)
{
    ZDProfileManager *profile = ZDProfileManager::instance();
    if (zd::storage::atOrBelow(profile->pathToSnapShots(), kMinFreeForSnapshot))
        return false;

    const QString login = profile->cloudLogin();
    const QString previewFolder = profile->pathToPhotoPreview() + QLatin1Char('/') + login;
    const QString snapshotFolder = profile->pathToSnapShots() + QLatin1Char('/') + login;
    QDir().mkpath(previewFolder);
    QDir().mkpath(snapshotFolder);

    QString target;
    if (isJTS) {
        target = convertedPhotoPath(cameraName);
        // The frame would be written wherever a link there points, and a
        // folder there cannot become the photo.
        const QFileInfo taken(target);
        if (taken.isSymLink() || taken.isDir()) {
            qDebug().noquote() << "The converted photo's path is not a file:" << target;
            return true;
        }
    } else {
        // A second snapshot within the second gets a name of its own.
        const QString name = freeFileName(
            snapshotFolder, captureFileName(cameraName, QStringLiteral("_snapshot_"), now()), QStringLiteral(".jpg"));
        const QString preview = previewFolder + QLatin1Char('/') + name;
        // The picture would be written wherever a link there points.
        if (!QFileInfo(preview).isSymLink())
            requestViewScreenshot(preview);
        target = snapshotFolder + QLatin1Char('/') + name;
        // Shown later as an equirectangular picture, which opens half a
        // turn from the live view.
        saveSourceState(name, true);
    }

    // Only a drawer with an open source ever writes the frame; without one
    // nothing is asked for and nothing is waited for.
    GLDrawer *d = drawer(0);
    bool written = false;
    if (d && d->published().source && d->published().pipelineOpen) {
        QEventLoop loop;
        bool answered = false;
        // Listening before the request: an earlier shot of the same name
        // (a second snapshot within the second) is not taken for this one.
        const QMetaObject::Connection c =
            connect(news(), &GLItemNews::shotFinished, &loop, [&](const QString &path, bool ok) {
                if (path != target)
                    return;
                answered = true;
                written = ok;
                loop.quit();
            });
        QPointer<GLItem_ZD> self(this);
        if (takeSourceSnapshot(target.toUtf8().toStdString())) {
            // The page may close the window, and with it this item, while
            // the loop runs; a stopped video ends the wait too.
            connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
            // A snapshot asked for from QML during this wait nests inside
            // it; a stopped video ends every wait, the outer ones too.
            std::function<void()> outer = std::move(m_endSnapshotWait);
            m_endSnapshotWait = [&loop, &outer] {
                loop.quit();
                if (outer)
                    outer();
            };
            bool timedOut = false;
            QTimer::singleShot(kSnapshotWaitMs, &loop, [&loop, &timedOut] {
                timedOut = true;
                loop.quit();
            });
            loop.exec();
            if (!self)
                return true;
            m_endSnapshotWait = std::move(outer);
            if (timedOut && !answered)
                qDebug().noquote() << "The snapshot" << target << "did not come in" << kSnapshotWaitMs << "ms";
        }
        disconnect(c);
    }

    if (!written || !QFileInfo::exists(target)) {
        qDebug() << "Can't set write metadata to snapshot, file doesn't exist.";
        return true;
    }
    const QString error = zd::player::writePanoramaXmp(target);
    if (error.isEmpty())
        qDebug() << "MetaData successfully wrote";
    else
        qDebug().noquote() << "Caught Exiv2 exception '" + error + "'";
    // The page tells the user where a snapshot of the view went.
    if (!isJTS)
        emit news()->snapshotSaved(target);
    return true;
}

void GLItem_ZD::clearPathSnapShots()
{
    // A snapshot asked for but not yet taken is not written (whoever waits
    // for it is told when the drawer's next pass comes), and a snapshot
    // call waiting for it goes on now.
    if (GLDrawer *d = drawer(0))
        d->setSnapshotPath(QString());
    if (m_endSnapshotWait)
        m_endSnapshotWait();
}

void GLItem_ZD::createScreenShotForFile(QString pathToFile)
{
    QString name = pathToFile;
    name.remove(QLatin1Char('/'));
    const bool video = name.endsWith(QLatin1String(".ts")) || name.endsWith(QLatin1String(".mp4"));
    const bool jpg = name.endsWith(QLatin1String(".jpg"));
    const bool jts = name.endsWith(QLatin1String(".jts"));
    if (!video && !jpg && !jts)
        return;
    name = QFileInfo(name).fileName();

    ZDProfileManager *profile = ZDProfileManager::instance();
    const QString login = profile->cloudLogin();
    const QString videoPreviews = profile->pathToVideoPreview() + QLatin1Char('/') + login;
    const QString photoPreviews = profile->pathToPhotoPreview() + QLatin1Char('/') + login;
    QDir().mkpath(videoPreviews);
    QDir().mkpath(photoPreviews);

    QString preview;
    if (video)
        preview = videoPreviews + QLatin1Char('/') + name + QStringLiteral(".jpg");
    else if (jpg)
        preview = photoPreviews + QLatin1Char('/') + name;
    else
        preview = photoPreviews + QLatin1Char('/') + name.left(name.size() - 4) + QStringLiteral(".jpg");

    // A link there, even one leading nowhere, counts as the preview: the
    // picture would be written wherever it points. The gallery's stand-in,
    // the video's first picture as stored (two lenses side by side, for a
    // recording), gives way to the view.
    const QFileInfo existing(preview);
    if (existing.isSymLink() || (existing.exists() && !zd::media::isVideoThumbnail(preview)))
        return;
    qDebug().noquote() << "void GLItem_ZD::createScreenShotForFile(QString)" << name;
    requestViewScreenshot(preview);
}
