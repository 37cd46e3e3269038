#pragma once

// A general disk cache for files at web addresses: each file is named by the
// MD5 of its address, lookups answer with the local path when the file is
// there and with the address itself while it is not, missing files download
// (at most three at a time, the rest waiting in arrival order), interrupted
// downloads resume from a ".part" file with ranged requests, and scaled
// copies of cached pictures are made on worker threads.
//
// A cached file is never a damaged one: every download goes to the part file
// and is renamed over the cache file only when complete; a resume appends
// only to a 206 answer that starts where the part file ends, and is stored
// only when it ends at the size that answer announced (a server that
// ignores the range starts the part file afresh); a picture is checked as
// one before it is stored; a write error ends the download, removes its part
// file and is reported once. Failed resumable downloads are retried a few
// times with a growing pause, not at once and forever.
//
// The cache, its HTTP helper and their replies live on the creating thread;
// each scaling job runs on a FileWorker thread of its own.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QUrl>
#include <memory>

class Network;
class NetworkRequest;

// Scales one cached picture into another file, off the cache's thread.
class FileWorker : public QThread {
    Q_OBJECT
public:
    FileWorker(const QString &source, const QString &target, float factor);

    // Loads `source`, scales it by `factor` (both sides, truncated, smooth)
    // and writes it to `target` (format from its extension) only when whole.
    static bool scaleImageFile(const QString &source, const QString &target, float factor);
    // Appends `bytes` to `path`; true (and fileError) on failure.
    bool appendToFile(const QString &path, const QByteArray &bytes);

signals:
    void saveFinished();
    void fileError();

protected:
    void run() override;

private:
    QString m_source;
    QString m_target;
    float m_factor;
};

class WebImageCache : public QObject {
    Q_OBJECT
    Q_PROPERTY(int requestTimeout_ms READ requestTimeout_ms WRITE setRequestTimeout_ms NOTIFY requestTimeout_msChanged)
    Q_PROPERTY(QString cacheDirName READ cacheDirName WRITE setCacheDirName NOTIFY cacheDirNameChanged)
public:
    static constexpr int kMaxDownloads = 3;
    static constexpr int kDefaultTimeoutMs = 500000;
    // The helper's code of an aborted request.
    static constexpr int kCancelledCode = 5;
    // Resumable downloads: tries after the first failure, and the first pause
    // (doubling with each try).
    static constexpr int kDefaultMaxRetries = 5;
    static constexpr int kDefaultRetryDelayMs = 1000;
    // A download that is not resumable is held in memory until it ends; a
    // longer one fails (resumable ones go to their part file as they come).
    static constexpr qint64 kMaxMemoryDownloadBytes = 512LL * 1024 * 1024;

    struct DownloadTask {
        QUrl url;
        bool resume = false;
        qint64 startOffset = 0;
        bool operator==(const DownloadTask &other) const { return url == other.url && resume == other.resume; }
    };

    explicit WebImageCache(QObject *parent = nullptr);
    ~WebImageCache() override;

    // Cache location + customDir + "/" + md5(address text) + suffix + "." +
    // the extension of the address's file name (empty when it has none, or
    // holds a control character or a separator).
    Q_INVOKABLE static QString getFileName(const QUrl &web_url, const QString &customDir,
                                           const QString &suffix = QString());

    Q_INVOKABLE QString getImagePath(const QUrl &webUrl, bool bReload = true, bool bResumeDownload = false);
    Q_INVOKABLE QString getImagePathScaled(const QUrl &webUrl, double scaleCoef, bool bReload = true,
                                           bool bResumeDownload = false);
    Q_INVOKABLE bool fileCached(const QUrl &web_url, const QString &suffix = QString());
    Q_INVOKABLE bool clearCachedFile(const QUrl &url, const QString &suffix = QString());
    Q_INVOKABLE void clearCacheDir();
    Q_INVOKABLE void clearDownloading() {}
    Q_INVOKABLE bool clearDownloadingUrl(const QUrl &url, const QString &suffix);

    int requestTimeout_ms() const;
    void setRequestTimeout_ms(int timeoutMs);
    QString cacheDirName() const { return m_cacheDirName; }
    void setCacheDirName(const QString &name);
    void setDownloadScale(float scale) { m_downloadScale = scale; }
    // Retries of a failed resumable download and the first pause between them.
    void setRetryPolicy(int maxRetries, int firstDelayMs);

    qint64 cacheSize() const;
    void trimCache(qint64 limit);
    void removeFilesExcept(const QStringList &addressTexts);

    int runningCount() const { return m_running.size(); }
    int waitingCount() const { return m_waiting.size(); }

signals:
    void imageDownloadComplete(QUrl url);
    void imageDownloadError(QUrl url);
    void urlProgressChanged(QUrl url, qlonglong bytesReceived, qlonglong bytesTotal);
    void requestTimeout_msChanged(int);
    void cacheDirNameChanged(QString);
    void allTasksCompleted();
    void setRequest(QUrl url, NetworkRequest *request);
    void stopAllWorkers();

public slots:
    void onDownloadComplete(QUrl url, QByteArray data);
    void onDataPartAvailable(QUrl url, QByteArray dataPart);
    void onError(int errorCode, QString message, QUrl url);
    void onProgressChanged(QUrl url, qlonglong bytesReceived, qlonglong bytesTotal);
    void onRequestSend(NetworkRequest *pRequest);
    void onSaveFinished() {}

private:
    struct Running {
        DownloadTask task;
        // The answer of a resume was checked (206 from the right offset, or
        // a 200 that restarted the part file).
        bool checked = false;
        // The whole file's size as a 206 answer announced it (-1: not told):
        // the part file must end at exactly that size.
        qint64 totalSize = -1;
        // The download already failed and was reported; the helper's own
        // report of its end is not passed on again.
        bool failed = false;
        QPointer<NetworkRequest> request;
    };

    QString cacheFile(const QUrl &url, const QString &suffix = QString()) const;
    QString cacheFolder() const;
    void startTask(const DownloadTask &task);
    void enqueueDownload(const QUrl &url, bool resume);
    void finishTask(const QUrl &url, int code);
    void startScaleWorker(const QString &source, const QString &target, float factor);
    int runningIndex(const QUrl &url, bool resume) const;
    // Checks the answer to a resume before its data touch the part file.
    bool checkResumeAnswer(Running &running);
    // Ends a running download after a file error: aborted, part file gone, one report.
    void failDownload(int runningIndex, const QString &why);
    bool storeCompleted(const QUrl &url, const QByteArray &rest, bool resumed, qint64 totalSize);
    static bool looksLikePicture(const QUrl &url);

    // ---- the creating thread only ----
    std::unique_ptr<Network> m_network;
    QList<Running> m_running;
    QList<DownloadTask> m_waiting;
    QHash<QString, int> m_retries; // failed tries of resumable downloads, by address text
    int m_retryTimers = 0;
    int m_maxRetries = kDefaultMaxRetries;
    int m_retryDelayMs = kDefaultRetryDelayMs;
    int m_timeoutMs = kDefaultTimeoutMs;
    QString m_cacheDirName;
    float m_downloadScale = 1.0f;
};

uint qHash(const WebImageCache::DownloadTask &task, uint seed = 0);
