#include "app/GalleryManagerThread.h"

#include "core/Paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Up to `size` bytes from `in` to `out` at their current offsets: the bytes
// moved, 0 at the end of `in`, -1 on a read or write error. The kernel moves
// the bytes itself where it can (no copy through this process); otherwise,
// or once it has refused this pair of files, one `bufferSize` chunk through
// `buffer`.
qint64 copySome(int in, int out, char *buffer, qint64 bufferSize, qint64 size, bool *inKernel)
{
    if (*inKernel) {
        ssize_t moved;
        do
            moved = ::copy_file_range(in, nullptr, out, nullptr, size_t(size), 0);
        while (moved < 0 && errno == EINTR);
        if (moved >= 0)
            return moved;
        // Not for these files (another file system, an old kernel, a file
        // system without it): the ordinary way from here on. Real I/O
        // errors show again below.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL && errno != EBADF
            && errno != ETXTBSY)
            return -1;
        *inKernel = false;
    }
    ssize_t got;
    do
        got = ::read(in, buffer, size_t(qMin(size, bufferSize)));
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

enum class Placed { Done, Taken, Failed };

// Gives `from` the name `to` unless something already has that name: a file
// that appeared there since the name was chosen is never replaced.
Placed placeFile(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return Placed::Done;
    if (errno == EEXIST)
        return Placed::Taken;
    if (errno != EINVAL && errno != ENOSYS)
        return Placed::Failed;
    // A file system without an exclusive rename: a hard link fails on a
    // taken name too.
    if (::link(source.constData(), target.constData()) == 0)
        return ::unlink(source.constData()) == 0 ? Placed::Done : Placed::Failed;
    if (errno == EEXIST)
        return Placed::Taken;
    const QFileInfo taken(to);
    if (taken.exists() || taken.isSymLink())
        return Placed::Taken;
    return QFile::rename(from, to) ? Placed::Done : Placed::Failed;
}

// The path a copy of `sourceName` gets in `folder`: its own name, else the
// first free of name_2, name_3, ... before its extension.
QString freeTargetPath(const QString &folder, const QString &sourceName)
{
    const int dot = sourceName.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? sourceName.left(dot) : sourceName;
    const QString suffix = dot > 0 ? sourceName.mid(dot) : QString();
    return pathInFolder(folder, freeFileName(folder, base, suffix));
}

// Opens a source for reading without blocking on a pipe or device (opening a
// FIFO waits for a writer) and keeps it only when it is a regular file:
// -1 otherwise. `info` gets its identity and size as opened.
int openRegularSource(const QString &path, struct stat *info)
{
    int fd;
    do
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    if (::fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A hidden name the gallery never lists, unique to this process and file.
// It stays within the file system's limit on a name (255 bytes): a target
// whose own name is near that limit must still get a temporary file.
QString temporaryNameFor(const QString &targetPath)
{
    static int counter = 0;
    constexpr int kMaxNameBytes = 255;
    const QFileInfo info(targetPath);
    const QString tail = QStringLiteral(".%1-%2.copying").arg(QCoreApplication::applicationPid()).arg(++counter);
    QString name = info.fileName();
    while (!name.isEmpty() && QFile::encodeName(QLatin1Char('.') + name + tail).size() > kMaxNameBytes) {
        name.chop(1);
        // Never half of a character outside the basic plane.
        if (!name.isEmpty() && name.at(name.size() - 1).isHighSurrogate())
            name.chop(1);
    }
    return info.path() + QStringLiteral("/.") + name + tail;
}

} // namespace

GalleryManagerThread::GalleryManagerThread(QObject *parent)
    : QObject(parent)
{
    // Every batch of chunks is an event of its own: a stop queued meanwhile is
    // served in between.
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
    const QString folder = targetFolderFor(sourcePath);
    targetPath = pathInFolder(folder, sourceInfo.fileName());
    currentSource = sourcePath;

    // The source first: a target is never touched for a source that cannot be
    // read. Folders, pipes and devices are no files to copy (a pipe would
    // never end, a device never has the size it shows).
    struct stat sourceStat {};
    const int fd = openRegularSource(sourcePath, &sourceStat);
    sourceFile = std::make_unique<QFile>();
    const bool sourceOpened =
        fd >= 0 && sourceFile->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
    if (fd >= 0 && !sourceOpened)
        ::close(fd);
    // Copying a file onto itself, under any name (a link, "dir/../dir"),
    // would at best break the link: the same file is refused.
    struct stat targetStat {};
    const bool sameFile = sourceOpened && ::stat(QFile::encodeName(targetPath).constData(), &targetStat) == 0
        && targetStat.st_dev == sourceStat.st_dev && targetStat.st_ino == sourceStat.st_ino;
    bool targetOpened = false;
    if (sourceOpened && !sameFile) {
        targetFile = std::make_unique<QFile>(temporaryNameFor(targetPath));
        targetOpened = targetFile->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
    }
    if (!sourceOpened || sameFile || !targetOpened) {
        failRequest(sourcePath);
        return;
    }
    // A file of the same name in the gallery is another recording: the
    // copy takes a free name beside it.
    targetPath = freeTargetPath(folder, sourceInfo.fileName());
    writtenBytes = 0;
    inKernelCopy = true;
    sourceSize = qint64(sourceStat.st_size);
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

    // The size taken at the start ends the file: a source that grows while
    // it is copied is copied as it was.
    const qint64 wanted = qMin<qint64>(qint64(chunkSize) * kChunksPerEvent, sourceSize - writtenBytes);
    qint64 moved = 0;
    while (moved < wanted) {
        const qint64 n = copySome(sourceFile->handle(), targetFile->handle(), buffer.get(), chunkSize, wanted - moved,
                                  &inKernelCopy);
        if (n <= 0) {
            // A source that ends before that size was cut short meanwhile:
            // its copy would be incomplete, and it replaces nothing.
            failRequest(currentSource);
            return;
        }
        moved += n;
    }
    writtenBytes += moved;

    const qint64 done = copiedBytes + writtenBytes;
    // Nothing to copy at all counts as done; a source that grew while copying
    // does not take the figure past 100.
    const int percent = totalBytes > 0 ? int(qMin<qint64>(100, done * 100 / totalBytes)) : 100;
    if (percent != lastPercent) {
        lastPercent = percent;
        emit onCopyProgressChanged(percent, done, totalBytes);
    }

    if (writtenBytes < sourceSize) {
        eventPending = true;
        emit needCopyBuffer();
        return;
    }

    // End of the source: the copy replaces the target only when all of it is on disk.
    if (!commitCurrentFile()) {
        failRequest(currentSource);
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
    // A file that took the chosen name meanwhile stays too.
    const QString wanted = QFileInfo(currentSource).fileName();
    for (int attempt = 0; attempt < 100; ++attempt) {
        switch (placeFile(targetFile->fileName(), targetPath)) {
        case Placed::Done:
            targetFile.reset();
            if (QFileInfo(targetPath).fileName() != wanted)
                emit copiedUnderNewName(currentSource, QFileInfo(targetPath).fileName());
            return true;
        case Placed::Taken: targetPath = freeTargetPath(QFileInfo(targetPath).path(), wanted); break;
        case Placed::Failed: return false;
        }
    }
    return false;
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
