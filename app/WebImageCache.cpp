/*
 * Keeps web resources as files named after their addresses and makes scaled copies on threads.
 * Lookups answer at once with a path or the web address and queue a download; startTask() runs a
 * limited number and parks the rest in m_waiting. The network helper reports back through the
 * on... slots, which collect the body in a part file, check it and rename it to its final name.
 * finishTask() then frees the place in m_running and starts a waiting task. Since it changes
 * m_running, the slots read what they need from an entry before calling it.
 */
#include "app/WebImageCache.h"

#include "app/PictureLimits.h"

#include "core/Network.h"
#include "core/Paths.h"
#include "core/ViewMath.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QNetworkReply>
#include <QSaveFile>
#include <QTimer>
#include <QtDebug>
#include <algorithm>

namespace {

const QString kPart = QStringLiteral(".part");
const char *const kNoSpace = "Write file error: possible not enought free space is available";

// Appends the bytes and hands the file's error state back to the caller. The explicit flush makes
// a full disk show up here, while the result can still be reported, and not during the close.
bool appendBytes(const QString &path, const QByteArray &bytes, QFileDevice::FileError *error)
{
    QFile file(path);
    if (!file.open(QIODevice::Append)) {
        *error = file.error();
        return false;
    }
    const bool ok = file.write(bytes) == bytes.size() && file.flush();
    *error = file.error();
    // The error is read before this, because closing may reset it.
    file.close();
    return ok && *error == QFileDevice::NoError;
}

} // namespace

// The resume flag is hashed as one more character, so a plain and a resumable download of one
// address give different input.
uint qHash(const WebImageCache::DownloadTask &task, uint seed)
{
    return qHash(task.url.toString() + QChar(task.resume ? 1 : 0), seed);
}

// ---------------------------------------------------------------- worker

FileWorker::FileWorker(const QString &source, const QString &target, float factor)
    : m_source(source)
    , m_target(target)
    , m_factor(factor)
{}

// saveFinished is sent whether or not the scaling worked, so a receiver has to check that the
// target exists before it relies on it.
void FileWorker::run()
{
    scaleImageFile(m_source, m_target, m_factor);
    emit saveFinished();
}

// Returns false when the source cannot be read, the scaled size is empty or the target cannot be
// written. The target is replaced only by the final commit, so a failure before it leaves an
// earlier copy as it was.
bool FileWorker::scaleImageFile(const QString &source, const QString &target, float factor)
{
    const QImage image = readBoundedPicture(source);
    if (image.isNull())
        return false;
    // Both sides are truncated: a factor of 0.5 turns 101 x 51 into 50 x 25. A side of 8 pixels at
    // 0.1 becomes 0, which is refused below.
    const int width = int(double(factor) * image.width());
    const int height = int(double(image.height()) * factor);
    if (width <= 0 || height <= 0)
        return false;
    const QImage scaled = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QSaveFile file(target);
    // Unbuffered: a buffered save file commits even when its closing flush
    // failed on a full disk, leaving a truncated file under the name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    // The writer sees just a device, so the format is given from the target's suffix; one that Qt
    // cannot write makes write() fail.
    QImageWriter writer(&file, QFileInfo(target).suffix().toLatin1());
    if (!writer.write(scaled)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// The result is the reverse of scaleImageFile(): true means that the append failed, after
// fileError was emitted, and false means that all bytes were written.
bool FileWorker::appendToFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::Append)) {
        emit fileError();
        return true;
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        qCritical() << kNoSpace << file.error();
        emit fileError();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- cache

WebImageCache::WebImageCache(QObject *parent)
    : QObject(parent)
    , m_network(std::make_unique<Network>(kDefaultTimeoutMs))
{
    m_network->setMaxBodyBytes(kMaxMemoryDownloadBytes);
    connect(m_network.get(), &Network::onDownloadComplete, this, &WebImageCache::onDownloadComplete);
    connect(m_network.get(), &Network::onError, this, &WebImageCache::onError);
    connect(m_network.get(), &Network::onProgressChanged, this, &WebImageCache::onProgressChanged);
    connect(m_network.get(), &Network::onRequestSend, this, &WebImageCache::onRequestSend);
    connect(m_network.get(), &Network::onDataPartAvailable, this, &WebImageCache::onDataPartAvailable);
    const QString images = cacheDirPath() + QStringLiteral("imagecache");
    if (!QDir().mkpath(images))
        qWarning() << "WebImageCache::WebImageCache"
                   << "Can't create cache dir: " << images;
    if (!QDir().mkpath(cacheDirPath() + QStringLiteral("filecache")))
        qWarning() << "WebImageCache::WebImageCache(QObject*)"
                   << ": Can't create file cache dir";
}

WebImageCache::~WebImageCache()
{
    // Open requests end without reports: nobody is left to hear them.
    m_network.reset();
}

QString WebImageCache::getFileName(const QUrl &web_url, const QString &customDir, const QString &suffix)
{
    // The player names cached copies the same way, below this folder.
    return webCacheFileName(web_url, customDir, suffix);
}

// The suffix goes on the end of the finished file's name, so a part file lies in the same folder
// and a rename is enough to publish it.
QString WebImageCache::cacheFile(const QUrl &url, const QString &suffix) const
{
    return getFileName(url, m_cacheDirName) + suffix;
}

QString WebImageCache::cacheFolder() const
{
    return cacheDirPath() + m_cacheDirName;
}

int WebImageCache::requestTimeout_ms() const
{
    return m_timeoutMs;
}

void WebImageCache::setRequestTimeout_ms(int timeoutMs)
{
    m_timeoutMs = timeoutMs;
    m_network->setTimeout(timeoutMs);
}

void WebImageCache::setCacheDirName(const QString &name)
{
    m_cacheDirName = name;
    if (!name.isEmpty() && !QDir().mkpath(cacheDirPath() + name))
        qWarning() << "WebImageCache::setCacheDirName"
                   << "Can't create cache dir:" << cacheDirPath() + name;
}

// Negative values are taken as 0. With no retries allowed, the first error of a resumable download
// is final.
void WebImageCache::setRetryPolicy(int maxRetries, int firstDelayMs)
{
    m_maxRetries = qMax(0, maxRetries);
    m_retryDelayMs = qMax(0, firstDelayMs);
}

// ---------------------------------------------------------------- tasks

int WebImageCache::runningIndex(const QUrl &url, bool resume) const
{
    // The address and the mode must both match, so one address can run as a plain and as a
    // resumable download at the same time. -1 means that no such task runs.
    for (int i = 0; i < m_running.size(); ++i)
        if (m_running.at(i).task.url == url && m_running.at(i).task.resume == resume)
            return i;
    return -1;
}

void WebImageCache::enqueueDownload(const QUrl &url, bool resume)
{
    startTask(DownloadTask{url, resume, 0});
}

void WebImageCache::startTask(const DownloadTask &task)
{
    // A task waits when every place is taken, and also when the same address is already running in
    // the same mode, because two such downloads would write to one part file.
    if (m_running.size() < kMaxDownloads && runningIndex(task.url, task.resume) < 0) {
        Running running;
        running.task = task;
        // In the set before the request goes out: the helper may report at once.
        if (task.resume) {
            const QFileInfo part(cacheFile(task.url, kPart));
            // Measured when the task starts and not when it is queued, as the part file may change
            // while the task waits. With 3000 bytes on disk the request asks for the data from
            // offset 3000; without a part file it starts at 0.
            running.task.startOffset = part.exists() ? part.size() : 0;
            m_running.append(running);
            m_network->getRanges(task.url.toString(), running.task.startOffset);
        } else {
            m_running.append(running);
            m_network->get(task.url.toString());
        }
        return;
    }
    if (!m_waiting.contains(task))
        m_waiting.append(task);
}

// Ends the address's task and moves the queue on. Code 0 is success, kCancelledCode drops the part
// file with the task, and any other code lets a resumable download try again later.
void WebImageCache::finishTask(const QUrl &url, int code)
{
    // Read before the entries are removed below; afterwards nothing would tell that the download
    // was a resumable one.
    const bool resumeRan = runningIndex(url, true) >= 0;
    if (code == kCancelledCode) {
        for (int i = 0; i < m_running.size(); ++i) {
            if (m_running.at(i).task.url.toString() == url.toString()) {
                const QString part = cacheFile(url, kPart);
                if (QFileInfo::exists(part) && !QFile::remove(part))
                    qWarning() << "WebImageCache::clearDownloading: Can't remove file:" << part;
                m_running.removeAt(i);
                break;
            }
        }
    } else {
        // The helper's report carries the address but not the mode, so the entries of both modes
        // are taken out.
        for (bool resume : {true, false}) {
            const int i = runningIndex(url, resume);
            if (i >= 0)
                m_running.removeAt(i);
        }
        if (code == 0) {
            m_retries.remove(url.toString());
        } else if (resumeRan) {
            // The part file is kept: the next try goes on from its end.
            const int tries = m_retries.value(url.toString()) + 1;
            if (tries <= m_maxRetries) {
                m_retries.insert(url.toString(), tries);
                // Counts the pauses between tries. During a pause the download is in neither list,
                // and without this count allTasksCompleted would be sent too early.
                ++m_retryTimers;
                // The pause doubles with each try: a first delay of 1000 ms gives 1000, 2000 and
                // 4000 ms for tries 1, 2 and 3.
                QTimer::singleShot(m_retryDelayMs << (tries - 1), this, [this, url] {
                    --m_retryTimers;
                    enqueueDownload(url, true);
                });
            } else {
                m_retries.remove(url.toString());
            }
        }
    }
    // The work is complete when nothing waits, nothing runs and no retry is pending. Otherwise one
    // ended task makes room for one waiting task.
    if (m_waiting.isEmpty()) {
        if (m_running.isEmpty() && m_retryTimers == 0)
            emit allTasksCompleted();
        return;
    }
    startTask(m_waiting.takeFirst());
}

// ---------------------------------------------------------------- lookups

QString WebImageCache::getImagePath(const QUrl &webUrl, bool bReload, bool bResumeDownload)
{
    const QString file = cacheFile(webUrl);
    const bool cached = QFileInfo::exists(file);
    if (bReload || !cached)
        enqueueDownload(webUrl, bResumeDownload);
    // During a reload the caller goes on with the old copy; without a copy it gets the web address
    // itself.
    return cached ? file : webUrl.toString();
}

// Answers with the best thing at hand: the web address when nothing is cached, the scaled copy
// when it exists, and otherwise the full-size file while a worker makes the scaled one for later
// calls.
QString WebImageCache::getImagePathScaled(const QUrl &webUrl, double scaleCoef, bool bReload, bool bResumeDownload)
{
    const QString file = cacheFile(webUrl);
    const bool cached = QFileInfo::exists(file);
    if (bReload || !cached)
        enqueueDownload(webUrl, bResumeDownload);
    if (!cached)
        return webUrl.toString();
    // The factor becomes part of the name with six significant digits, as in onDownloadComplete().
    // The rounding lets a float and a double agree: 0.3 held as a float is about 0.300000012, yet
    // both give "_0.3".
    const QString scaled =
        getFileName(webUrl, m_cacheDirName, QStringLiteral("_") + QString::number(scaleCoef, 'g', 6));
    if (QFileInfo::exists(scaled))
        return scaled;
    startScaleWorker(file, scaled, float(scaleCoef));
    return file;
}

bool WebImageCache::fileCached(const QUrl &web_url, const QString &suffix)
{
    return QFileInfo::exists(cacheFile(web_url, suffix));
}

// ---------------------------------------------------------------- helper reports

void WebImageCache::onRequestSend(NetworkRequest *pRequest)
{
    // The request of a resumable download is kept because checkResumeAnswer() later reads the
    // status and the headers from its reply.
    if (pRequest->type() == NetworkRequest::NETWORK_REQUEST_TYPE_GET_RANGES) {
        const int i = runningIndex(pRequest->url(), true);
        if (i >= 0)
            m_running[i].request = pRequest;
    }
    emit setRequest(pRequest->url(), pRequest);
}

void WebImageCache::onProgressChanged(QUrl url, qlonglong bytesReceived, qlonglong bytesTotal)
{
    // Without a known total there is nothing to measure against, so no progress is sent.
    if (bytesTotal <= 0)
        return;
    const int i = runningIndex(url, true);
    if (i < 0 || m_running.at(i).failed)
        return;
    // The helper counts only this answer's bytes. With 3000 bytes already on disk and 7000 to
    // come, 1000 received are reported as 4000 of 10000.
    const qint64 offset = m_running.at(i).task.startOffset;
    emit urlProgressChanged(url, bytesReceived + offset, bytesTotal + offset);
}

// Decides whether the answer's body may be added to the part file. A 200 restarts the file from
// nothing, a 206 must begin exactly at startOffset, and everything else is turned down. The
// accepted result is remembered in the entry, together with the total size if the server gave one.
bool WebImageCache::checkResumeAnswer(Running &running)
{
    // Later pieces must not repeat the check: after a 200 it would delete the part file with the
    // pieces already written.
    if (running.checked)
        return true;
    QNetworkReply *reply = running.request ? running.request->reply() : nullptr;
    if (!reply)
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString part = cacheFile(running.task.url, kPart);
    if (status == 200) {
        // The server ignored the range and sends everything: start over.
        QFile::remove(part);
        running.task.startOffset = 0;
        running.checked = true;
        return true;
    }
    if (status != 206)
        return false; // an error page: its body is no part of the file
    // "bytes <first>-<last>/<total>": it must go on where the part file ends.
    const QByteArray range = reply->rawHeader("Content-Range").trimmed();
    qint64 first = -1;
    qint64 total = -1;
    if (range.startsWith("bytes ")) {
        const int dash = range.indexOf('-');
        const int slash = range.indexOf('/');
        bool ok = false;
        first = range.mid(6, dash - 6).toLongLong(&ok);
        if (!ok)
            first = -1;
        if (slash > dash) {
            total = range.mid(slash + 1).toLongLong(&ok);
            if (!ok || total <= first)
                total = -1; // "*" or nonsense: the end is not known
        }
    }
    // An unreadable range has left first at -1, which no offset equals, so it is refused here as
    // well.
    if (first != running.task.startOffset)
        return false;
    running.totalSize = total;
    running.checked = true;
    return true;
}

// Gives up a running resumable download: marks it, removes its part file and reports the error
// once. The entry stays in m_running until the abort is reported, and its failed flag makes the
// slots ignore data that still arrives.
void WebImageCache::failDownload(int index, const QString &why)
{
    Running &running = m_running[index];
    if (running.failed)
        return;
    running.failed = true;
    // A copy, because listeners of the signal below may change m_running and leave the reference
    // dangling.
    const QUrl url = running.task.url;
    qCritical().noquote() << why;
    QFile::remove(cacheFile(url, kPart));
    emit imageDownloadError(url);
    // Not from inside the helper's own report: the abort deletes the request.
    QTimer::singleShot(0, this, [this, url] {
        // Looked up again, since the entry may have moved or ended by now, or a new download of
        // the address may run that has not failed.
        const int i = runningIndex(url, true);
        if (i >= 0 && m_running.at(i).failed)
            m_network->abortRequest(url);
    });
}

// Writes each piece of a resumable download straight to its part file, so that a broken transfer
// can go on from there. Pieces for other downloads or for failed ones are dropped.
void WebImageCache::onDataPartAvailable(QUrl url, QByteArray dataPart)
{
    const int i = runningIndex(url, true);
    if (i < 0 || m_running.at(i).failed)
        return;
    // A 206 at the wrong offset fails the download at once. For other refused answers the piece is
    // just skipped: the part file stays untouched and the helper's closing report settles the
    // task.
    if (!checkResumeAnswer(m_running[i])) {
        if (m_running.at(i).request && m_running.at(i).request->reply()
            && m_running.at(i).request->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 206)
            failDownload(i,
                         QStringLiteral("WebImageCache: the server resumed at another offset: ")
                             + url.toDisplayString(QUrl::RemoveUserInfo));
        return;
    }
    const QString part = cacheFile(url, kPart);
    const qint64 total = m_running.at(i).totalSize;
    // Checked before writing: with 9000 bytes on disk and 10000 announced, a piece of 1500 would
    // make 10500 and ends the download.
    if (total >= 0 && QFileInfo(part).size() + dataPart.size() > total) {
        failDownload(i,
                     QStringLiteral("WebImageCache: the server sends more than the file it announced: ")
                         + url.toDisplayString(QUrl::RemoveUserInfo));
        return;
    }
    QFileDevice::FileError error = QFileDevice::NoError;
    if (!appendBytes(part, dataPart, &error)) {
        if (error == QFileDevice::OpenError)
            failDownload(i,
                         QStringLiteral("WebImageCache::onDataPartAvailable: Failed to open cache .part file ") + part
                             + QStringLiteral(" for appending"));
        else
            failDownload(i, QString::fromLatin1(kNoSpace) + QLatin1Char(' ') + QString::number(error));
    }
}

bool WebImageCache::looksLikePicture(const QUrl &url)
{
    // Judged by the name in the address alone, in lower case, so "a.JPG" counts as "jpg". Without
    // an extension the content is not checked as a picture.
    const QByteArray extension = QFileInfo(url.fileName()).suffix().toLower().toLatin1();
    return !extension.isEmpty() && QImageReader::supportedImageFormats().contains(extension);
}

// Turns a finished download into the cached file. For a resumed one, rest is appended to the part
// file; otherwise it is the whole body and replaces any part file. False means that no new file
// was put in place.
bool WebImageCache::storeCompleted(const QUrl &url, const QByteArray &rest, bool resumed, qint64 totalSize)
{
    const QString file = cacheFile(url);
    const QString part = cacheFile(url, kPart);
    QFileDevice::FileError error = QFileDevice::NoError;
    if (resumed) {
        if (!appendBytes(part, rest, &error)) {
            qCritical() << kNoSpace << error;
            QFile::remove(part);
            return false;
        }
        // Only the whole file that the answer announced is one.
        if (totalSize >= 0 && QFileInfo(part).size() != totalSize) {
            qWarning().noquote() << "WebImageCache: the resumed file is not the size announced:"
                                 << url.toDisplayString(QUrl::RemoveUserInfo);
            QFile::remove(part);
            return false;
        }
    } else {
        QFile::remove(part);
        QSaveFile whole(part); // written whole or not at all
        // Unbuffered: a buffered save file commits even when its closing flush
        // failed on a full disk, leaving a truncated file under the name.
        if (!whole.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || whole.write(rest) != rest.size()
            || !whole.commit()) {
            qCritical() << kNoSpace << whole.error();
            return false;
        }
    }
    if (looksLikePicture(url)) {
        // Decoded while it still has its part name, so a body that is no picture cannot push out a
        // good older copy.
        if (readBoundedPicture(part).isNull()) {
            qWarning().noquote() << "WebImageCache: not a picture:" << url.toDisplayString(QUrl::RemoveUserInfo);
            QFile::remove(part);
            return false;
        }
    }
    if (!QFile::rename(part, file)) {
        // rename() does not replace: the complete part file takes the old one's place.
        if (!QFile::remove(file) || !QFile::rename(part, file)) {
            qCritical().noquote() << "WebImageCache::onDownloadComplete: Failed to rename .part file" << part << "to"
                                  << file;
            return false;
        }
    }
    return true;
}

void WebImageCache::onDownloadComplete(QUrl url, QByteArray data)
{
    const int resumeIndex = runningIndex(url, true);
    const bool resumed = resumeIndex >= 0;
    bool failedBefore = false;
    bool answerOk = true;
    qint64 totalSize = -1;
    if (resumed) {
        failedBefore = m_running.at(resumeIndex).failed;
        // The check may not have run yet if no data piece came before this report, so it is made
        // up for here, before the rest is stored.
        answerOk = failedBefore || checkResumeAnswer(m_running[resumeIndex]);
        totalSize = m_running.at(resumeIndex).totalSize;
    }
    // Removes the entry from m_running, which is why its flags and size were copied first.
    finishTask(url, 0);
    if (failedBefore)
        return; // already reported
    if (!answerOk) {
        QFile::remove(cacheFile(url, kPart));
        emit imageDownloadError(url);
        return;
    }
    if (!storeCompleted(url, data, resumed, totalSize)) {
        emit imageDownloadError(url);
        return;
    }
    // A scale of 1 needs no second file. Any other starts a worker, and the completion signal
    // below does not wait for it.
    if (m_downloadScale != 1.0f)
        startScaleWorker(
            cacheFile(url),
            getFileName(url, m_cacheDirName, QStringLiteral("_") + QString::number(m_downloadScale, 'g', 6)),
            m_downloadScale);
    emit imageDownloadComplete(url);
}

void WebImageCache::onError(int errorCode, QString, QUrl url)
{
    const int i = runningIndex(url, true);
    const bool reported = i >= 0 && m_running.at(i).failed;
    // Foretells what finishTask() will decide, and has to come first because that call changes the
    // count. With three retries allowed and two used, 2 < 3 means another try; with three used the
    // error is final and is reported.
    const bool retrying =
        i >= 0 && errorCode != kCancelledCode && m_retries.value(url.toString()) < m_maxRetries && !reported;
    // A failure already reported by failDownload() is passed on as a cancellation, so it is not
    // tried again.
    finishTask(url, reported ? kCancelledCode : errorCode);
    // A resumable download that will be tried again has not failed yet.
    if (!reported && !retrying)
        emit imageDownloadError(url);
}

// ---------------------------------------------------------------- housekeeping

bool WebImageCache::clearCachedFile(const QUrl &url, const QString &suffix)
{
    // The result turns false only when a matching file could not be removed; finding no such file
    // counts as success.
    bool result = true;
    const QString wanted = cacheFile(url, suffix);
    const QString folder = cacheFolder();
    const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &entry : entries) {
        const QString path = folder + QLatin1Char('/') + entry;
        if (path != wanted)
            continue;
        if (QFile::remove(path))
            qWarning() << "WebImageCache::clearCachedFile: file deleted:" << path;
        else
            result = false;
    }
    return result;
}

void WebImageCache::clearCacheDir()
{
    const QString folder = cacheFolder();
    // Lists plain files, hidden ones included. Subfolders are left alone.
    const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &entry : entries)
        QFile::remove(folder + QLatin1Char('/') + entry);
}

// Aborts the request, then looks for the address among the running tasks and after that among the
// waiting ones. The suffix selects which file of a running task is deleted. False means that the
// address was in neither list or that its file could not be removed.
bool WebImageCache::clearDownloadingUrl(const QUrl &url, const QString &suffix)
{
    m_network->abortRequest(url);
    for (int i = 0; i < m_running.size(); ++i) {
        if (m_running.at(i).task.url.toString() != url.toString())
            continue;
        const QString path = cacheFile(url, suffix);
        if (QFileInfo::exists(path) && !QFile::remove(path)) {
            qWarning() << "WebImageCache::clearDownloading: Can't remove file:" << path;
            return false;
        }
        m_running.removeAt(i);
        return true;
    }
    for (int i = 0; i < m_waiting.size(); ++i) {
        if (m_waiting.at(i).url.toString() == url.toString()) {
            m_waiting.removeAt(i);
            qWarning() << "WebImageCache::clearDownloading: file removed from queue:" << url.toString();
            return true;
        }
    }
    qWarning() << "WebImageCache::clearDownloading: file not found:" << url.toString();
    return false;
}

void WebImageCache::removeFilesExcept(const QStringList &addressTexts)
{
    // The addresses become finished file names, the form the folder listing is compared with. Part
    // files match none of them and are removed too, and an empty list empties the folder of files.
    QStringList keep;
    for (const QString &address : addressTexts)
        keep.append(cacheFile(QUrl(address)));
    const QString folder = cacheFolder();
    const QStringList entries = QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &entry : entries) {
        const QString path = folder + QLatin1Char('/') + entry;
        if (!keep.contains(path))
            QFile::remove(path);
    }
}

qint64 WebImageCache::cacheSize() const
{
    // An empty name would make cacheFolder() the common root of the caches, so it counts as having
    // no cache, and -1 tells that apart from an empty folder.
    if (m_cacheDirName.isEmpty() || !QFileInfo(cacheFolder()).isDir())
        return -1;
    qint64 total = 0;
    for (const QFileInfo &info : QDir(cacheFolder()).entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden))
        total += info.size();
    return total;
}

// Deletes the files with the oldest modification time until the total fits the limit. Files of 40,
// 30 and 50 bytes, oldest first, under a limit of 60 lose the first two: 120, 80, 50. When there
// is no cache the size of -1 ends the call early for any limit from 0 up.
void WebImageCache::trimCache(qint64 limit)
{
    qint64 total = cacheSize();
    if (total <= limit)
        return;
    QFileInfoList files = QDir(cacheFolder()).entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    std::sort(files.begin(), files.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.lastModified() < b.lastModified(); });
    for (const QFileInfo &info : qAsConst(files)) {
        if (total <= limit)
            break;
        // A part file still being written is no old file.
        bool downloading = false;
        for (const Running &running : qAsConst(m_running))
            downloading = downloading || info.filePath() == cacheFile(running.task.url, kPart);
        if (downloading)
            continue;
        // Only a file that really went lowers the total; after a failed removal the loop goes on
        // to the next newer one.
        if (QFile::remove(info.filePath()))
            total -= info.size();
    }
}

void WebImageCache::startScaleWorker(const QString &source, const QString &target, float factor)
{
    auto *worker = new FileWorker(source, target, factor);
    connect(this, &WebImageCache::stopAllWorkers, worker, &QThread::quit);
    // The signal is sent from the worker's thread, so it is queued and the slot runs on the
    // cache's own thread.
    connect(worker, &FileWorker::saveFinished, this, &WebImageCache::onSaveFinished);
    // The thread object goes once its run is over.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
}
