#include "app/GalleryManagerThread.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

// One chunk from `in` to `out` at their current offsets, straight through
// the descriptors (no second buffer): the bytes moved, 0 at the end of `in`,
// -1 on a read or write error.
qint64 copyChunk(int in, int out, char *buffer, qint64 size)
{
    ssize_t got;
    do
        got = ::read(in, buffer, size_t(size));
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return got;
    for (ssize_t done = 0; done < got;) {
        const ssize_t n = ::write(out, buffer + done, size_t(got - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += n;
    }
    return got;
}

// Replaces `to` by `from` in one step where the system can (POSIX rename);
// elsewhere the old file goes first.
bool replaceFile(const QString &from, const QString &to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return QFile::exists(from) && (!QFile::exists(to) || QFile::remove(to)) && QFile::rename(from, to);
}

// A hidden name the gallery never lists, unique to this process and file.
QString temporaryNameFor(const QString &targetPath)
{
    static int counter = 0;
    const QFileInfo info(targetPath);
    return info.path() + QStringLiteral("/.") + info.fileName()
        + QStringLiteral(".%1-%2.copying").arg(QCoreApplication::applicationPid()).arg(++counter);
}

} // namespace

GalleryManagerThread::GalleryManagerThread(QObject *parent)
    : QObject(parent)
{
    // Every chunk is an event of its own: a stop queued meanwhile is served in between.
    connect(this, &GalleryManagerThread::needCopyFile, this, &GalleryManagerThread::onNeedCopyFile,
            Qt::QueuedConnection);
    connect(this, &GalleryManagerThread::needCopyBuffer, this, &GalleryManagerThread::onNeedCopyBuffer,
            Qt::QueuedConnection);
}

GalleryManagerThread::~GalleryManagerThread()
{
    dropCurrentFile();
}

void GalleryManagerThread::copyFiles(QStringList newUrls, QString newOutpathvideo, QString newOutpathsnapshot)
{
    Request request{newUrls, newOutpathvideo, newOutpathsnapshot};
    if (eventPending) {
        // A request still copying or stopping owns the pending event; this one
        // follows it instead of running on with its counters.
        queued.append(request);
        return;
    }
    startRequest(request);
}

void GalleryManagerThread::startRequest(const Request &request)
{
    totalBytes = 0;
    copying = true;
    urls = request.urls;
    outpathvideo = request.outpathvideo;
    outpathsnapshot = request.outpathsnapshot;
    currentFileIndex = 0;
    for (const QString &url : qAsConst(urls))
        totalBytes += QFileInfo(url).size();
    copiedBytes = 0;
    lastPercent = 0;
    eventPending = true;
    emit needCopyFile();
}

void GalleryManagerThread::stopCopyFiles()
{
    qDebug() << Q_FUNC_INFO;
    copying = false;
    queued.clear();
}

QString GalleryManagerThread::targetFolderFor(const QString &sourcePath) const
{
    return sourcePath.endsWith(QLatin1String(".jts")) ? outpathsnapshot : outpathvideo;
}

void GalleryManagerThread::onNeedCopyFile()
{
    eventPending = false;
    if (!copying) {
        // Stopped before this file started: nothing of it exists yet.
        if (!queued.isEmpty())
            startRequest(queued.takeFirst());
        else
            emit onCopyComplited();
        return;
    }
    if (currentFileIndex >= urls.size()) {
        finishRequest(); // an empty request
        return;
    }
    const QString sourcePath = urls.value(currentFileIndex);
    const QFileInfo sourceInfo(sourcePath);
    targetPath = targetFolderFor(sourcePath) + QLatin1Char('/') + sourceInfo.fileName();

    // The source first: a target is never touched for a source that cannot be read.
    sourceFile = std::make_unique<QFile>(sourcePath);
    const bool sourceOpened = !sourceInfo.isDir() && sourceFile->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Copying a file onto itself would destroy it.
    const QFileInfo targetInfo(targetPath);
    const bool sameFile =
        sourceOpened && targetInfo.exists() && sourceInfo.canonicalFilePath() == targetInfo.canonicalFilePath();
    bool targetOpened = false;
    if (sourceOpened && !sameFile) {
        targetFile = std::make_unique<QFile>(temporaryNameFor(targetPath));
        targetOpened = targetFile->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
    }
    if (!sourceOpened || sameFile || !targetOpened) {
        failRequest(sourcePath);
        return;
    }
    writtenBytes = 0;
    sourceSize = sourceInfo.size();
    buffer.reset(new char[chunkSize]);
    eventPending = true;
    emit needCopyBuffer();
}

void GalleryManagerThread::onNeedCopyBuffer()
{
    eventPending = false;
    if (!sourceFile || !targetFile)
        return;
    if (!copying) {
        qDebug().noquote() << "remove " + QFileInfo(targetPath).fileName();
        dropCurrentFile();
        if (!queued.isEmpty())
            startRequest(queued.takeFirst());
        else
            emit onCopyComplited();
        return;
    }

    const qint64 read = copyChunk(sourceFile->handle(), targetFile->handle(), buffer.get(), chunkSize);
    if (read < 0) {
        failRequest(sourceFile->fileName());
        return;
    }
    writtenBytes += read;

    const qint64 done = copiedBytes + writtenBytes;
    // Nothing to copy at all counts as done; a source that grew while copying
    // does not take the figure past 100.
    const int percent = totalBytes > 0 ? int(qMin<qint64>(100, done * 100 / totalBytes)) : 100;
    if (percent != lastPercent) {
        lastPercent = percent;
        emit onCopyProgressChanged(percent, done, totalBytes);
    }

    // The size taken at the start ends the file (a source that keeps growing
    // is copied as it was); a short chunk ends it early.
    if (read == chunkSize && writtenBytes < sourceSize) {
        eventPending = true;
        emit needCopyBuffer();
        return;
    }

    // End of the source: the copy replaces the target only when all of it is on disk.
    const QString sourcePath = sourceFile->fileName();
    if (!commitCurrentFile()) {
        failRequest(sourcePath);
        return;
    }
    buffer.reset();
    copiedBytes += writtenBytes;
    ++currentFileIndex;
    sourceFile.reset();
    targetFile.reset();

    if (currentFileIndex < urls.size()) {
        eventPending = true;
        emit needCopyFile();
    } else {
        finishRequest();
    }
}

void GalleryManagerThread::finishRequest()
{
    if (!queued.isEmpty()) {
        startRequest(queued.takeFirst());
        return;
    }
    emit onCopyComplited();
}

bool GalleryManagerThread::commitCurrentFile()
{
    // Unbuffered: every byte written has reached the system; close() reports
    // what the file system still refuses.
    targetFile->close();
    if (targetFile->error() != QFileDevice::NoError)
        return false;
    if (!replaceFile(targetFile->fileName(), targetPath))
        return false;
    targetFile.reset();
    return true;
}

void GalleryManagerThread::dropCurrentFile()
{
    if (targetFile) {
        targetFile->close();
        targetFile->remove(); // only the unfinished temporary copy
    }
    targetFile.reset();
    sourceFile.reset();
    buffer.reset();
}

void GalleryManagerThread::failRequest(const QString &sourcePath)
{
    dropCurrentFile();
    queued.clear();
    qWarning().noquote() << "[GalleryManager]: Cannot copy" << sourcePath;
    emit copyError(QStringLiteral("Cannot copy ") + sourcePath);
}
