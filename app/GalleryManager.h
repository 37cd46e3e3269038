#pragma once

// The local media gallery: lists the signed-in account's recordings,
// converted videos and snapshots, sorts and numbers them, serves next and
// previous to the player page, deletes files with their preview pictures and
// copies outside files in through its copy worker.
//
// Threads: the object lives on the GUI thread. Listings run on the global
// thread pool, removals on one background thread of their own; both change
// the list under listMutex and hand every new state of it to the GUI thread,
// which reads only that published copy, so the GUI thread never waits for a
// scan or a removal's retries. A video without a picture gets one made from
// the file itself on one more background thread, when its tile asks.

#include "core/AccountFolders.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>

class GalleryManagerThread;

class GalleryManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(SCREEN_INDEX currentScreenIndex READ currentScreenIndex WRITE setCurrentScreenIndex NOTIFY
                   currentScreenIndexChanged)
    Q_PROPERTY(SORT_TYPE currentSortType READ currentSortType WRITE setCurrentSortType NOTIFY currentSortTypeChanged)
public:
    // Any int: the page hands over whatever number it holds, and a number
    // outside the names is kept (it lists nothing new) rather than being
    // undefined in an enum of two bits.
    enum SCREEN_INDEX : int { ALL_ELEMENTS = 0, RAW_ELEMENTS = 1, CONVERTED_ELEMENTS = 2, PHOTO_ELEMENTS = 3 };
    Q_ENUM(SCREEN_INDEX)
    enum SORT_TYPE : int { SORT_BY_DATE = 0, SORT_BY_NAME = 1, SORT_BY_KIND = 2, SORT_BY_SIZE = 3 };
    Q_ENUM(SORT_TYPE)

    // Tries and pause of a deletion that fails (a file held open elsewhere).
    static constexpr int kRemoveAttempts = 10;
    static constexpr int kRemoveRetryMs = 200;
    // A preview written this long before its file came to be belongs to an
    // earlier file of the same name.
    static constexpr qint64 kStalePreviewSecs = 60;

    // The folders come from `folders` at every use (a new login or media
    // folder applies to the next operation); by default from the registry
    // through core's account-folders hook.
    explicit GalleryManager(std::function<AccountFolders()> folders = accountFolders, QObject *parent = nullptr);
    ~GalleryManager() override;

    static GalleryManager *instance();

    SCREEN_INDEX currentScreenIndex() const { return m_currentScreenIndex; }
    SORT_TYPE currentSortType() const { return m_currentSortType; }

    // Whether a login may name a folder: not empty of meaning ("", ".", ".."),
    // no separator, no NUL, no leading dot.
    static bool isUsableLogin(const QString &login);
    // The folder of a base and a login as the gallery uses it, a clean path;
    // empty when the login cannot name a folder or there is no base.
    static QString accountFolder(const QString &base, const QString &login);
    // The preview picture of a gallery file: clip.ts -> clip.ts.jpg, shot.jts
    // -> shot.jpg, shot.jpg -> shot.jpg (only the ending changes).
    static QString previewName(const QString &fileName);

    // Waits until no listing or removal runs (tests, shutdown).
    void waitForTasks();
    // Waits until no thumbnail is being made (tests).
    void waitForThumbnails();
    // Ends the copy thread (an unfinished copy is discarded) after the
    // running listing and removals; copies asked for later are not made.
    void shutDown();

signals:
    void galleryListRecieved(QVariantList videosList);
    void needCopyFiles(QStringList urls, QString outpathvideo, QString outpathsnapshot);
    void needStopCopyFiles();
    void progressCopyChanged(int proc, qlonglong bytes, qlonglong totalBytes);
    void copyFinished();
    void copyError(QString message);
    void currentScreenIndexChanged(SCREEN_INDEX currentScreenIndex);
    void currentSortTypeChanged(SORT_TYPE currentSortType);
    // Additions after the fixed members, so that their indexes stay put.
    // A copied file was saved under another name (`savedName`) beside a
    // different file of its own name.
    void copyRenamed(QString sourceName, QString savedName);
    // A file of the gallery could not be deleted; it stays listed.
    void removeError(QString message);
    // The picture of a video's tile was made from the file: the tile shows
    // it anew.
    void previewMade(QString pathToFile);

public slots:
    void copyComplited();
    void copyProgressChanged(int proc, qlonglong bytes, qlonglong totalBytes);
    void onCopyError(QString message);
    void setCurrentSortType(SORT_TYPE currentSortType);
    void setCurrentScreenIndex(SCREEN_INDEX index);

public:
    Q_INVOKABLE void getList();
    Q_INVOKABLE void setCurrentVideo(int currentVideo);
    Q_INVOKABLE QString nextVideo();
    Q_INVOKABLE QString prewVideo();
    Q_INVOKABLE QString nextSnapshot();
    Q_INVOKABLE QString prewSnapshot();
    Q_INVOKABLE QString getCurrentFileName();
    Q_INVOKABLE void removeElement(int index, bool getListAfterRemoving = false);
    Q_INVOKABLE void removeElements(QVariantList variantList);
    Q_INVOKABLE void removeUnnecessaryElements();
    Q_INVOKABLE bool checkFile(QString fileName);
    Q_INVOKABLE void copyFiles(QStringList urls);
    Q_INVOKABLE void stopCopyFiles();
    Q_INVOKABLE void showInFinder(QString file);
    Q_INVOKABLE qulonglong getSizeFile(QString file);
    // Additions after the fixed members, so that their indexes stay put.
    // Whether a gallery file of that path exists (screens that write one ask first).
    Q_INVOKABLE bool fileExists(const QString &path) const { return QFileInfo::exists(path); }
    // The "_index" of the current element (the player's delete uses it).
    Q_INVOKABLE int getCurrentIndex() const { return currentVideo; }
    // Whether a video's preview may be shown as it is (false: the account's
    // video has none, or one of another file). When it has none, a picture is made from the file (previewMade tells
    // when), and a leftover of an earlier file of that name goes. Asked by the tiles made, so a large gallery makes
    // pictures only for what is seen.
    Q_INVOKABLE bool previewReady(const QString &pathToFile);
    // Deletes the ".jts" snapshot a conversion has replaced by its ".jpg";
    // nothing but a ".jts" file of the account's snapshot folder. True when
    // it is gone.
    Q_INVOKABLE bool removeConvertedSnapshot(QString path);
    // showInFinder, answering whether a program of the desktop took the
    // file's folder.
    Q_INVOKABLE bool tryShowInFinder(QString file);
    // A file being written (a conversion's movie) is left out of every
    // listing from holdBackFile on: a tile of it would open half a movie, or
    // one that is deleted a moment later. releaseFile(path, true): it is
    // complete and listed from now on. releaseFile(path, false): it will not
    // be completed and is being deleted in the background; it stays out
    // until a listing finds it gone.
    Q_INVOKABLE void holdBackFile(const QString &path);
    Q_INVOKABLE void releaseFile(const QString &path, bool complete);

    // The list as the GUI thread last received it (tests).
    QVariantList publishedList() const { return m_published; }

private:
    struct Folders {
        QString video, snapshots, videoPreview, photoPreview;
        bool usable = false;
    };
    Folders folders() const;

    void scanFolders(int screenIndex, int sortType);
    // `path` is the file of `index` as the GUI thread resolved it (empty:
    // none); with `lookUp` the task finds it in the newest list instead.
    void removeFileTask(int index, QString path, bool lookUp, bool getListAfterRemoving);
    // Runs with listMutex held.
    void sortList(int sortType);
    // Hands a state of the list to the GUI thread; `version` orders them.
    void publish(const QVariantList &list, quint64 version, bool emitList);
    void applyPublished(const QVariantList &list, quint64 version, bool emitList);
    void removePreview(const QString &pathToFile);
    // Any thread: a picture for a video that has none, made on the
    // thumbnail thread.
    void makeThumbnailFor(const QString &file, const QString &preview);
    void writeThumbnail(const QString &file, const QString &preview);
    // Position of the current element, or of its right neighbour when it is
    // gone; `exists` tells which.
    int currentPosition(const QVariantList &list, bool *exists) const;
    QString navigate(bool video, bool forward);

    std::function<AccountFolders()> m_folders;

    // ---- the copy worker: its thread, and the worker living on it ----
    std::unique_ptr<QThread> copyThread;
    std::unique_ptr<GalleryManagerThread> copyWorker;

    // ---- guarded by listMutex (listing and removal tasks, sorting) ----
    QMutex listMutex;
    QVariantList elements;
    quint64 m_version = 0;

    // ---- GUI thread only ----
    QVariantList m_published;
    quint64 m_publishedVersion = 0;
    int currentVideo = 0; // the "_index" of the current element
    SCREEN_INDEX m_currentScreenIndex = ALL_ELEMENTS;
    SORT_TYPE m_currentSortType = SORT_BY_DATE;
    QFutureWatcher<void> listWatcher;
    // A listing was asked for while one ran (which may have read the folders
    // before the change that asked): one more follows it.
    bool m_listAgain = false;

    // ---- m_heldMutex: the files left out of the listings (set on the GUI
    // thread, read by the listing tasks); true: out until it is gone ----
    QMutex m_heldMutex;
    QHash<QString, bool> m_heldBack;
    // Listing task: whether `info` is held back; forgets a file given up
    // once it is gone.
    bool isHeldBack(const QFileInfo &info);

    // ---- removals: one thread of their own, in request order ----
    QThreadPool m_removalPool;

    // ---- thumbnails made from the files: one thread of their own ----
    QThreadPool m_thumbnailPool;
    std::atomic<bool> m_stopThumbnails{false};
    QMutex m_thumbnailMutex;
    QSet<QString> m_thumbnailsQueued;          // guarded by m_thumbnailMutex
    QHash<QString, QString> m_thumbnailFailed; // file -> size and time; guarded by m_thumbnailMutex
};
