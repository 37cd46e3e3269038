// Recording the camera's stream: where the file goes and how it is named, the
// checks before a start, the recording's preview picture and view state, and
// the running time and errors the record button polls. The packets are
// copied by the program's one RecorderController on its own thread.
#include "cloudapi/ZDProfileManager.h"
#include "core/Config.h"
#include "core/FreeSpace.h"
#include "core/Paths.h"
#include "media/events/EventQueue.h"
#include "media/recording/RecorderController.h"
#include "player/GLItem_ZD.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <cmath>
#include <limits>

namespace {
// At or below these many free bytes a record is not started, and a failed
// record is blamed on the full storage.
constexpr qint64 kMinFreeToStartRecord = 1999999;
constexpr qint64 kMinFreeWhileRecording = 9999999;

// A transport stream file of our own, played back: recording it again would
// only copy it. Remote addresses (whatever their last letters) record.
bool isLocalTransportStream(const QString &address)
{
    const QUrl url(address);
    QString path;
    if (url.isLocalFile())
        path = url.toLocalFile();
    // No scheme, or a drive letter taken for one: a path.
    else if (url.scheme().size() <= 1)
        path = address;
    else
        return false;
    return path.endsWith(QLatin1String(".ts"), Qt::CaseInsensitive);
}
} // namespace

QString GLItem_ZD::captureFileName(QString cameraName, const QString &kind, const QDateTime &at)
{
    cameraName.remove(QLatin1Char('/'));
    // The name reaches C file interfaces, which would end it at a NUL: the
    // file would be another (maybe an earlier capture's) than the one named.
    cameraName.remove(QChar(0));
    // Half of a surrogate pair cannot be spelt in a file name: it would be
    // written as a stand-in character, so the file made would not be the
    // file named (a snapshot's wait would never see its own shot).
    QString spellable;
    spellable.reserve(cameraName.size());
    for (int i = 0; i < cameraName.size(); ++i) {
        const QChar c = cameraName.at(i);
        if (c.isHighSurrogate() && i + 1 < cameraName.size() && cameraName.at(i + 1).isLowSurrogate()) {
            spellable += c;
            spellable += cameraName.at(++i);
        } else if (!c.isSurrogate()) {
            spellable += c;
        }
    }
    cameraName = spellable;
    const QDate d = at.date();
    const QTime t = at.time();
    return cameraName + kind
        + QStringLiteral("%1-%2-%3_%4-%5-%6")
              .arg(d.year())
              .arg(d.month())
              .arg(d.day())
              .arg(t.hour())
              .arg(t.minute())
              .arg(t.second());
}

bool GLItem_ZD::startRecord(QString cameraName)
{
    ZDProfileManager *profile = ZDProfileManager::instance();
    if (zd::storage::atOrBelow(profile->pathToVideo(), kMinFreeToStartRecord))
        return false;

    // Checked before anything is made: a refused record leaves no preview,
    // no view state and no folders behind.
    const SourcePtr source = Config::instance()->sourceAt(0);
    const QList<StreamUrl> addresses = source ? source->urls.value(0) : QList<StreamUrl>();
    if (addresses.isEmpty() || addresses.first().url.isEmpty() || isLocalTransportStream(addresses.first().url)) {
        auto *event = new Callback(EventQueue::Recording, 2);
        event->message = QStringLiteral("Init record error");
        EventQueue::instance()->post(event);
        emit news()->eventPosted(EventQueue::Recording, 2);
        return false;
    }

    const QString login = profile->cloudLogin();
    // Without a sign-in the login is empty: the folders are the roots
    // themselves, named without a doubled separator (the saved notice shows it).
    const QString previewFolder = QDir::cleanPath(profile->pathToVideoPreview() + QLatin1Char('/') + login);
    const QString videoFolder = QDir::cleanPath(profile->pathToVideo() + QLatin1Char('/') + login);
    // A folder that cannot be made is not reported here: the recorder fails
    // to open its file and the poll reports that.
    QDir().mkpath(previewFolder);
    QDir().mkpath(videoFolder);

    // Two records within one second would share a name: the recorder would
    // truncate the earlier file, and delete it if the new one fails.
    const QString name =
        freeFileName(videoFolder, captureFileName(cameraName, QStringLiteral("_video_"), now()), QStringLiteral(".ts"));
    const QString preview = previewFolder + QLatin1Char('/') + name + QStringLiteral(".jpg");
    // The picture would be written wherever a link there points.
    if (!QFileInfo(preview).isSymLink())
        requestViewScreenshot(preview);
    m_recordFolder = videoFolder;
    const QString file = m_recordFolder + QLatin1Char('/') + name;
    // The gallery plays the recording by its file name, with this view.
    saveSourceState(name, false);

    // A record still running is stopped by the controller first.
    RecorderController *recorder = RecorderController::instance();
    recorder->startRecord(file);
    // The record ends with the player, not with the process; a record of
    // someone else (a trim) by then is left alone.
    disconnect(m_recordEndsWithItem);
    m_recordEndsWithItem = connect(this, &QObject::destroyed, recorder, [recorder, file] {
        if (recorder->isRecording() && recorder->path() == file)
            recorder->stopRecord(false);
    });
    return true;
}

void GLItem_ZD::stopRecord()
{
    RecorderController *recorder = RecorderController::instance();
    if (!recorder->isRecording())
        return;
    const QString file = recorder->path();
    recorder->stopRecord(true);
    // The page tells the user where the recording went.
    if (QFileInfo(file).isFile())
        emit news()->recordingSaved(file);
}

int GLItem_ZD::getCurrentRecordTime()
{
    RecorderController *recorder = RecorderController::instance();
    // A folder removed under a running record takes the open file with it,
    // while the writes go on succeeding into the unlinked file: the record
    // would be lost without a word. Told as for a recorder in error.
    const bool folderGone = !m_recordFolder.isEmpty() && recorder->isRecording()
        && recorder->path().startsWith(m_recordFolder + QLatin1Char('/')) && !QFileInfo(m_recordFolder).isDir();
    if (folderGone)
        emit recordingError(QStringLiteral("Directory is unavailable. Please change path in settings."));
    else if (recorder->hasError()) {
        QString message;
        if (m_recordFolder.isEmpty() || !QFileInfo(m_recordFolder).isDir())
            message = QStringLiteral("Directory is unavailable. Please change path in settings.");
        else if (zd::storage::atOrBelow(m_recordFolder, kMinFreeWhileRecording))
            message = QStringLiteral("Cannot write video. The storage is full.");
        else
            message = QStringLiteral("Error writing the file.");
        emit recordingError(message);
    }
    const float seconds = recorder->recordedDuration();
    if (!std::isfinite(seconds) || seconds <= 0.0f)
        return 0;
    return seconds >= float(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(seconds);
}
