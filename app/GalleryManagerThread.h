#pragma once

// Copies outside files into the gallery's per-account folders in chunk
// events of its own thread, so a stop request queued by the user is served
// between two of them. One event moves up to kChunksPerEvent chunks of
// 16000 bytes (about a megabyte, a few milliseconds of work): a chunk per
// event would spend more on the events than on the copying.
//
// A copy never costs the user a file: the source is opened first (only a
// regular file: a pipe or device is refused, never waited on), a copy onto
// the source itself under any name is refused, and the copy is written to a
// temporary file beside the target that takes the target's name once it is
// complete. A different file of that name in the gallery stays: the copy then
// takes the first free name of name_2, name_3, ... and says so. A source is copied at the size it had when its copy
// began; one cut short meanwhile is an error. A read or write error ends the request with "Cannot copy <path>" and
// removes nothing but the unfinished temporary file.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class QFile;

class GalleryManagerThread : public QObject {
    Q_OBJECT
public:
    static constexpr int kChunkSize = 16000;
    static constexpr int kChunksPerEvent = 64;

    explicit GalleryManagerThread(QObject *parent = nullptr);
    ~GalleryManagerThread() override;

signals:
    // The request ended: every file copied, or stopped.
    void onCopyComplited();
    // Percentage, bytes written so far for the whole request, total bytes.
    void onCopyProgressChanged(int proc, qlonglong bytes, qlonglong totalBytes);
    // Internal: start the file at currentFileIndex / copy the next chunk.
    void needCopyFile();
    void needCopyBuffer();
    // The copy of `sourcePath` was saved as `savedName` in its folder, since
    // another file has its own name.
    void copiedUnderNewName(QString sourcePath, QString savedName);
    // A file of the request was not copied; the request ends.
    void copyError(QString message);

private slots:
    void copyFiles(QStringList urls, QString outpathvideo, QString outpathsnapshot);
    void stopCopyFiles();
    void onNeedCopyFile();
    void onNeedCopyBuffer();

private:
    struct Request {
        QStringList urls;
        QString outpathvideo;
        QString outpathsnapshot;
    };

    void startRequest(const Request &request);
    // Closes the finished temporary copy and gives it the target's name, or
    // a free one when that was taken meanwhile.
    bool commitCurrentFile();
    // Ends the current file: the unfinished copy is discarded.
    void dropCurrentFile();
    void failRequest(const QString &sourcePath);
    // The current request ended without a stop: the next queued one starts
    // (its completion covers both), else the completion is reported.
    void finishRequest();
    QString targetFolderFor(const QString &sourcePath) const;

    // ---- worker thread only ----
    std::unique_ptr<QFile> sourceFile;
    // The copy being written: a hidden temporary file beside the target,
    // renamed to it once complete.
    std::unique_ptr<QFile> targetFile;
    QString targetPath;
    QString currentSource;
    qint64 totalBytes = 0;
    qint64 copiedBytes = 0;
    qint64 writtenBytes = 0; // of the current file
    qint64 sourceSize = 0;   // of the current file, when it started
    // The kernel copies the current file's chunks itself until it refuses.
    bool inKernelCopy = true;
    bool copying = false;
    // A chunk or file event of the current request is queued.
    bool eventPending = false;
    int chunkSize = kChunkSize;
    std::unique_ptr<char[]> buffer;
    int lastPercent = 0;
    QStringList urls;
    QString outpathvideo;
    QString outpathsnapshot;
    int currentFileIndex = 0;
    // Requests that arrived while one was copying; a stop drops them.
    QList<Request> queued;
};
