#include "app/GalleryManagerThread.h"

#include <QFile>
#include <QFileInfo>
#include <QtDebug>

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
    const QString targetPath = targetFolderFor(sourcePath) + QLatin1Char('/') + sourceInfo.fileName();

    // The source first: a target is never touched for a source that cannot be read.
    sourceFile = std::make_unique<QFile>(sourcePath);
    const bool sourceOpened = !sourceInfo.isDir() && sourceFile->open(QIODevice::ReadOnly);
    // Copying a file onto itself would destroy it.
    const QFileInfo targetInfo(targetPath);
    const bool sameFile = sourceOpened && targetInfo.exists()
                          && sourceInfo.canonicalFilePath() == targetInfo.canonicalFilePath();
    bool targetOpened = false;
    if (sourceOpened && !sameFile) {
        targetFile = std::make_unique<QSaveFile>(targetPath);
        targetFile->setDirectWriteFallback(false);
        targetOpened = targetFile->open(QIODevice::WriteOnly);
    }
    if (!sourceOpened || sameFile || !targetOpened) {
        failRequest(sourcePath);
        return;
    }
    writtenBytes = 0;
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
        qDebug().noquote() << "remove " + QFileInfo(targetFile->fileName()).fileName();
        dropCurrentFile();
        if (!queued.isEmpty())
            startRequest(queued.takeFirst());
        else
            emit onCopyComplited();
        return;
    }

    const qint64 read = sourceFile->read(buffer.get(), chunkSize);
    if (read < 0 || (read > 0 && targetFile->write(buffer.get(), read) != read)) {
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

    if (read > 0 && !sourceFile->atEnd()) {
        eventPending = true;
        emit needCopyBuffer();
        return;
    }

    // End of the source: the copy replaces the target only when all of it is on disk.
    const QString sourcePath = sourceFile->fileName();
    if (!targetFile->commit()) {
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

void GalleryManagerThread::dropCurrentFile()
{
    if (targetFile)
        targetFile->cancelWriting(); // the temporary file goes with the object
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
