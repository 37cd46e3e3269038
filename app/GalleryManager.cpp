#include "app/GalleryManager.h"

#include "app/GalleryManagerThread.h"
#include "core/Lib360Utils.h"
#include "core/Paths.h"
#include "media/preview/VideoThumbnail.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <QtDebug>
#include <algorithm>

namespace {

const QString kPathToFile = QStringLiteral("pathToFile");
const QString kFilename = QStringLiteral("filename");
const QString kVideo = QStringLiteral("video");
const QString kDate = QStringLiteral("date");
const QString kIsTS = QStringLiteral("isTS");
const QString kPreview = QStringLiteral("preview");
const QString kSize = QStringLiteral("size");
const QString kIndex = QStringLiteral("_index");

const QLatin1String kTs(".ts");
const QLatin1String kMp4(".mp4");
const QLatin1String kJpg(".jpg");
const QLatin1String kJts(".jts");

// The files (no folders, no hidden entries) of a folder, in the order the
// file system gives them.
QFileInfoList filesOf(const QString &folder)
{
    if (folder.isEmpty())
        return {};
    return QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
}

QVariantMap makeElement(const QFileInfo &info, const QString &folder, const QString &previewFolder, bool video)
{
    const QString name = info.fileName();
    QVariantMap element;
    element.insert(kPathToFile, pathInFolder(folder, name));
    element.insert(kFilename, name);
    element.insert(kVideo, video);
    QDateTime created = info.birthTime();
    if (!created.isValid())
        created = info.metadataChangeTime(); // file systems that keep no birth time
    element.insert(kDate, created.toLocalTime());
    if (video)
        element.insert(kIsTS, name.endsWith(kTs));
    element.insert(kPreview, pathInFolder(previewFolder, GalleryManager::previewName(name)));
    element.insert(kSize, info.size());
    return element;
}

enum class PreviewState { Current, Missing, Stale };

// A preview is named after its file, so a file deleted behind the gallery's
// back leaves one that the next file of that name would show. Where the file
// system keeps a file's birth time, a preview much older than the file is
// taken for such a leftover.
PreviewState previewState(const QFileInfo &file, const QString &preview)
{
    const QFileInfo picture(preview);
    // A link there counts as the preview: writing would follow it.
    if (picture.isSymLink())
        return PreviewState::Current;
    if (!picture.exists())
        return PreviewState::Missing;
    const QDateTime born = file.birthTime();
    if (born.isValid() && picture.lastModified().secsTo(born) > GalleryManager::kStalePreviewSecs)
        return PreviewState::Stale;
    return PreviewState::Current;
}

} // namespace

GalleryManager::GalleryManager(std::function<AccountFolders()> foldersSource, QObject *parent)
    : QObject(parent)
    , m_folders(std::move(foldersSource))
    , copyThread(std::make_unique<QThread>())
    , copyWorker(std::make_unique<GalleryManagerThread>())
{
    qRegisterMetaType<SCREEN_INDEX>("SCREEN_INDEX");
    qRegisterMetaType<SORT_TYPE>("SORT_TYPE");
    m_removalPool.setMaxThreadCount(1);
    m_removalPool.setExpiryTimeout(-1);
    m_thumbnailPool.setMaxThreadCount(1);

    connect(&listWatcher, &QFutureWatcher<void>::finished, this, [this] {
        if (m_listAgain) {
            m_listAgain = false;
            getList();
        }
    });

    copyThread->setObjectName(QStringLiteral("GalleryCopy"));
    copyWorker->moveToThread(copyThread.get());
    GalleryManagerThread *worker = copyWorker.get();
    connect(this, SIGNAL(needCopyFiles(QStringList, QString, QString)), worker,
            SLOT(copyFiles(QStringList, QString, QString)), Qt::QueuedConnection);
    connect(this, SIGNAL(needStopCopyFiles()), worker, SLOT(stopCopyFiles()), Qt::QueuedConnection);
    connect(worker, &GalleryManagerThread::onCopyComplited, this, &GalleryManager::copyComplited, Qt::QueuedConnection);
    connect(worker, &GalleryManagerThread::onCopyProgressChanged, this, &GalleryManager::copyProgressChanged,
            Qt::QueuedConnection);
    connect(worker, &GalleryManagerThread::copyError, this, &GalleryManager::onCopyError, Qt::QueuedConnection);
    connect(
        worker, &GalleryManagerThread::copiedUnderNewName, this,
        [this](const QString &source, const QString &saved) { emit copyRenamed(QFileInfo(source).fileName(), saved); },
        Qt::QueuedConnection);
    copyThread->start();
}

GalleryManager::~GalleryManager()
{
    shutDown();
}

void GalleryManager::shutDown()
{
    m_stopThumbnails = true;
    m_thumbnailPool.clear();
    waitForTasks();
    m_thumbnailPool.waitForDone();
    copyThread->quit();
    copyThread->wait();
    // The worker's files are closed (and an unfinished copy discarded) here,
    // after its thread has ended.
    copyWorker.reset();
}

GalleryManager *GalleryManager::instance()
{
    // The copy thread and the removals end with the application's event loop,
    // not at static destruction after the application object has gone.
    static GalleryManager *gallery = [] {
        static GalleryManager made;
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, &made, &GalleryManager::shutDown);
        return &made;
    }();
    return gallery;
}

void GalleryManager::waitForTasks()
{
    listWatcher.waitForFinished();
    m_removalPool.waitForDone();
}

void GalleryManager::waitForThumbnails()
{
    waitForTasks();
    m_thumbnailPool.waitForDone();
}

// ---------------------------------------------------------------- folders

bool GalleryManager::isUsableLogin(const QString &login)
{
    if (login.isEmpty())
        return true; // nobody signed in: the base folders themselves
    return !login.startsWith(QLatin1Char('.')) && !login.contains(QLatin1Char('/'))
        && !login.contains(QLatin1Char('\\')) && !login.contains(QChar(0)) && !login.contains(QLatin1String(".."));
}

QString GalleryManager::accountFolder(const QString &base, const QString &login)
{
    // No base names no folder (not the root of the file system).
    if (!isUsableLogin(login) || base.isEmpty())
        return QString();
    return login.isEmpty() ? QDir::cleanPath(base) : pathInFolder(base, login);
}

GalleryManager::Folders GalleryManager::folders() const
{
    const AccountFolders account = m_folders ? m_folders() : accountFolders();
    Folders f;
    f.usable = isUsableLogin(account.login);
    if (!f.usable) {
        qWarning() << "[GalleryManager]: the login cannot name a folder; the gallery stays empty";
        return f;
    }
    f.video = accountFolder(account.video, account.login);
    f.snapshots = accountFolder(account.snapshots, account.login);
    f.videoPreview = accountFolder(account.videoPreview, account.login);
    f.photoPreview = accountFolder(account.photoPreview, account.login);
    return f;
}

QString GalleryManager::previewName(const QString &fileName)
{
    if (fileName.endsWith(kTs) || fileName.endsWith(kMp4))
        return fileName + kJpg;
    if (fileName.endsWith(kJts))
        return fileName.left(fileName.size() - kJts.size()) + kJpg;
    return fileName;
}

// ---------------------------------------------------------------- listing

void GalleryManager::getList()
{
    if (QThread::currentThread() != thread()) {
        // Listings start from the GUI thread only, where the watcher lives.
        QMetaObject::invokeMethod(this, &GalleryManager::getList, Qt::QueuedConnection);
        return;
    }
    if (listWatcher.isRunning()) {
        m_listAgain = true;
        return;
    }
    // The task gets the values of now: the GUI thread may change them meanwhile.
    const int screenIndex = m_currentScreenIndex;
    const int sortType = m_currentSortType;
    listWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(),
                                            [this, screenIndex, sortType] { scanFolders(screenIndex, sortType); }));
}

void GalleryManager::scanFolders(int screenIndex, int sortType)
{
    const Folders f = folders();
    QMutexLocker lock(&listMutex);
    if (screenIndex >= ALL_ELEMENTS && screenIndex <= PHOTO_ELEMENTS) {
        elements.clear();
        const bool videos = screenIndex != PHOTO_ELEMENTS;
        const bool photos = screenIndex == ALL_ELEMENTS || screenIndex == PHOTO_ELEMENTS;
        if (videos) {
            for (const QFileInfo &info : filesOf(f.video)) {
                const QString name = info.fileName();
                const bool ts = name.endsWith(kTs);
                const bool mp4 = name.endsWith(kMp4);
                if (((ts && screenIndex != CONVERTED_ELEMENTS) || (mp4 && screenIndex != RAW_ELEMENTS))
                    && !isHeldBack(info))
                    elements.append(makeElement(info, f.video, f.videoPreview, true));
            }
        }
        if (photos) {
            for (const QFileInfo &info : filesOf(f.snapshots)) {
                const QString name = info.fileName();
                if (name.endsWith(kJpg) || name.endsWith(kJts))
                    elements.append(makeElement(info, f.snapshots, f.photoPreview, false));
            }
        }
    }
    sortList(sortType);
    publish(elements, ++m_version, true);
}

namespace {

// The player tells its finished movie as a file URL or a path.
QString heldKey(const QString &path)
{
    const QString local = path.startsWith(QLatin1String("file:")) ? QUrl(path).toLocalFile() : path;
    return QDir::cleanPath(QFileInfo(local).absoluteFilePath());
}

} // namespace

void GalleryManager::holdBackFile(const QString &path)
{
    if (path.isEmpty())
        return;
    QMutexLocker lock(&m_heldMutex);
    m_heldBack.insert(heldKey(path), false);
}

void GalleryManager::releaseFile(const QString &path, bool complete)
{
    if (path.isEmpty())
        return;
    QMutexLocker lock(&m_heldMutex);
    const QString key = heldKey(path);
    if (complete)
        m_heldBack.remove(key);
    else if (m_heldBack.contains(key))
        m_heldBack.insert(key, true);
}

bool GalleryManager::isHeldBack(const QFileInfo &info)
{
    QMutexLocker lock(&m_heldMutex);
    if (m_heldBack.isEmpty())
        return false;
    for (auto it = m_heldBack.begin(); it != m_heldBack.end();) {
        if (it.value() && !QFileInfo::exists(it.key()))
            it = m_heldBack.erase(it);
        else
            ++it;
    }
    return m_heldBack.contains(heldKey(info.absoluteFilePath()));
}

void GalleryManager::sortList(int sortType)
{
    if (elements.isEmpty())
        return;
    // Each element's key is read once, not at every comparison.
    struct Keyed {
        qint64 number = 0; // date in ms, size, or kind rank
        QString name;
        QVariantMap element;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(elements.size()));
    for (const QVariant &v : qAsConst(elements)) {
        Keyed k;
        k.element = v.toMap();
        switch (sortType) {
        case SORT_BY_DATE: k.number = k.element.value(kDate).toDateTime().toMSecsSinceEpoch(); break;
        case SORT_BY_NAME: k.name = k.element.value(kFilename).toString(); break;
        case SORT_BY_KIND:
            // converted videos, then raw recordings, then photos
            k.number = !k.element.value(kVideo).toBool() ? 2 : k.element.value(kIsTS).toBool() ? 1 : 0;
            break;
        case SORT_BY_SIZE: k.number = k.element.value(kSize).toLongLong(); break;
        default: break;
        }
        keyed.push_back(std::move(k));
    }
    switch (sortType) {
    case SORT_BY_DATE: // newest first
    case SORT_BY_SIZE: // largest first
        std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) { return b.number < a.number; });
        break;
    case SORT_BY_NAME: // UTF-16 code units, case significant
        std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) { return a.name < b.name; });
        break;
    case SORT_BY_KIND:
        std::sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) { return a.number < b.number; });
        break;
    default: break; // an unknown order keeps the list as it is
    }
    // The list lets go of the maps first, so numbering them copies none.
    elements.clear();
    for (size_t i = 0; i < keyed.size(); ++i) {
        keyed[i].element.insert(kIndex, int(i));
        elements.append(std::move(keyed[i].element));
    }
}

void GalleryManager::publish(const QVariantList &list, quint64 version, bool emitList)
{
    if (QThread::currentThread() == thread()) {
        applyPublished(list, version, emitList);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, list, version, emitList] { applyPublished(list, version, emitList); }, Qt::QueuedConnection);
}

void GalleryManager::applyPublished(const QVariantList &list, quint64 version, bool emitList)
{
    // A state that a later one (say, a sort on this thread) already replaced
    // is not handed on: the later one holds its files too.
    if (version <= m_publishedVersion)
        return;
    m_publishedVersion = version;
    m_published = list;
    if (emitList)
        emit galleryListRecieved(list);
}

void GalleryManager::setCurrentSortType(SORT_TYPE sortType)
{
    if (listWatcher.isRunning() || sortType == m_currentSortType)
        return;
    m_currentSortType = sortType;
    QVariantList copy;
    quint64 version;
    {
        // Held only for a sort: listings cannot run now, removals hold it briefly.
        QMutexLocker lock(&listMutex);
        sortList(sortType);
        copy = elements;
        version = ++m_version;
    }
    emit currentSortTypeChanged(sortType);
    applyPublished(copy, version, true);
}

void GalleryManager::setCurrentScreenIndex(SCREEN_INDEX index)
{
    if (listWatcher.isRunning() || index == m_currentScreenIndex)
        return;
    m_currentScreenIndex = index;
    getList();
    emit currentScreenIndexChanged(m_currentScreenIndex);
}

// ---------------------------------------------------------------- thumbnails

namespace {

// A file that showed no picture is tried again only once it has changed.
QString fileSignature(const QString &file)
{
    const QFileInfo info(file);
    return QString::number(info.size()) + QLatin1Char(':') + QString::number(info.lastModified().toMSecsSinceEpoch());
}

} // namespace

void GalleryManager::makeThumbnailFor(const QString &file, const QString &preview)
{
    const QString signature = fileSignature(file);
    {
        QMutexLocker lock(&m_thumbnailMutex);
        // Asked again before its turn came: it is made once.
        if (m_stopThumbnails || m_thumbnailsQueued.contains(file) || m_thumbnailFailed.value(file) == signature)
            return;
        m_thumbnailsQueued.insert(file);
    }
    m_thumbnailPool.start([this, file, preview] {
        writeThumbnail(file, preview);
        QMutexLocker lock(&m_thumbnailMutex);
        m_thumbnailsQueued.remove(file);
    });
}

void GalleryManager::writeThumbnail(const QString &file, const QString &preview)
{
    if (m_stopThumbnails || !QFileInfo(file).isFile())
        return;
    const QString signature = fileSignature(file);
    const auto remember = [this, &file, &signature] {
        QMutexLocker lock(&m_thumbnailMutex);
        m_thumbnailFailed.insert(file, signature);
    };
    const QImage picture = zd::media::videoThumbnail(
        file, QSize(zd::media::kThumbnailWidth, zd::media::kThumbnailMaxHeight), &m_stopThumbnails);
    if (picture.isNull()) {
        qDebug().noquote() << "[GalleryManager]: no picture could be made of" << file;
        remember();
        return;
    }
    const QFileInfo target(preview);
    // The player may have written its own meanwhile.
    if (target.exists() || target.isSymLink())
        return;
    QDir().mkpath(target.path());
    // A picture that cannot be written is not made again at every showing
    // of the tile either, until the file changes.
    if (!zd::media::writeVideoThumbnail(picture, preview)) {
        qDebug().noquote() << "[GalleryManager]: cannot write the picture" << preview;
        remember();
        return;
    }
    // A removal that took the file while the picture was made found no
    // preview to delete: the picture goes with it.
    if (!QFileInfo::exists(file)) {
        QFile::remove(preview);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, file] { emit previewMade(file); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------- navigation

void GalleryManager::setCurrentVideo(int video)
{
    currentVideo = video;
}

int GalleryManager::currentPosition(const QVariantList &list, bool *exists) const
{
    // "_index" values grow along the list; after removals they skip the
    // removed ones, so the current element is found by its value, not by
    // taking it for a position.
    for (int i = 0; i < list.size(); ++i) {
        const int index = list.at(i).toMap().value(kIndex).toInt();
        if (index >= currentVideo) {
            *exists = index == currentVideo;
            return i;
        }
    }
    *exists = false;
    return list.size();
}

QString GalleryManager::navigate(bool video, bool forward)
{
    const QVariantList &list = m_published;
    bool exists = false;
    const int position = currentPosition(list, &exists);
    auto kindAt = [&list, video](int i) { return list.at(i).toMap().value(kVideo).toBool() == video; };
    int chosen = -1;
    if (forward) {
        // A removed current element leaves its right neighbour as the next one.
        for (int i = exists ? position + 1 : position; i < list.size() && chosen < 0; ++i)
            if (kindAt(i))
                chosen = i;
        for (int i = 0; i < list.size() && chosen < 0; ++i)
            if (kindAt(i))
                chosen = i;
    } else {
        for (int i = position - 1; i >= 0 && chosen < 0; --i)
            if (kindAt(i))
                chosen = i;
        for (int i = list.size() - 1; i >= 0 && chosen < 0; --i)
            if (kindAt(i))
                chosen = i;
    }
    if (chosen < 0)
        return QString();
    const QVariantMap element = list.at(chosen).toMap();
    currentVideo = element.value(kIndex).toInt();
    return element.value(kPathToFile).toString();
}

QString GalleryManager::nextVideo()
{
    return navigate(true, true);
}

QString GalleryManager::prewVideo()
{
    return navigate(true, false);
}

QString GalleryManager::nextSnapshot()
{
    return navigate(false, true);
}

QString GalleryManager::prewSnapshot()
{
    return navigate(false, false);
}

QString GalleryManager::getCurrentFileName()
{
    bool exists = false;
    const int position = currentPosition(m_published, &exists);
    return exists ? m_published.at(position).toMap().value(kFilename).toString() : QString();
}

// ---------------------------------------------------------------- removal

void GalleryManager::removeElement(int index, bool getListAfterRemoving)
{
    // The index is one of the list the page shows, the one this thread last
    // received: it names the file now. A listing that has ended since, its
    // result still on the way here, may have numbered the files anew, and
    // the same index there is another file.
    QString path;
    const bool shown = QThread::currentThread() == thread();
    if (shown) {
        for (const QVariant &v : qAsConst(m_published)) {
            const QVariantMap m = v.toMap();
            if (m.value(kIndex).toInt() == index) {
                path = m.value(kPathToFile).toString();
                break;
            }
        }
    }
    // An index the page does not show removes nothing.
    m_removalPool.start([this, index, path, shown, getListAfterRemoving] {
        removeFileTask(index, path, !shown, getListAfterRemoving);
    });
}

void GalleryManager::removeElements(QVariantList variantList)
{
    for (const QVariant &entry : qAsConst(variantList))
        removeElement(entry.toInt(), false);
}

void GalleryManager::removeFileTask(int index, QString path, bool lookUp, bool getListAfterRemoving)
{
    QString name = QFileInfo(path).fileName();
    if (lookUp) {
        QMutexLocker lock(&listMutex);
        for (const QVariant &v : qAsConst(elements)) {
            const QVariantMap m = v.toMap();
            if (m.value(kIndex).toInt() == index) {
                path = m.value(kPathToFile).toString();
                name = m.value(kFilename).toString();
                break;
            }
        }
    }
    if (!path.isEmpty()) {
        // Not under the lock: a file held open elsewhere takes its retries
        // without keeping listings and sorting waiting.
        bool removed = false;
        for (int attempt = 0; attempt < kRemoveAttempts && !removed; ++attempt) {
            removed = QFile::remove(path) || !QFileInfo::exists(path);
            if (!removed) {
                qDebug().noquote()
                    << QStringLiteral("[GalleryManager]: Can't remove index %1, file name: %2").arg(index).arg(name);
                QThread::msleep(kRemoveRetryMs);
            }
        }
        if (removed) {
            qDebug().noquote() << QStringLiteral("[GalleryManager]: Index %1 successfully removed, file name: %2")
                                      .arg(index)
                                      .arg(name);
            // The preview goes last: a file that stays keeps its picture.
            removePreview(path);
            QMutexLocker lock(&listMutex);
            for (int i = 0; i < elements.size(); ++i) {
                const QVariantMap m = elements.at(i).toMap();
                if (m.value(kPathToFile).toString() == path) {
                    elements.removeAt(i);
                    publish(elements, ++m_version, false);
                    break;
                }
            }
        } else {
            qWarning().noquote() << "[GalleryManager]: Cannot remove" << path;
            const QString message = QStringLiteral("Cannot remove ") + path;
            QMetaObject::invokeMethod(
                this, [this, message] { emit removeError(message); }, Qt::QueuedConnection);
        }
    }
    if (getListAfterRemoving)
        getList();
}

void GalleryManager::removePreview(const QString &pathToFile)
{
    const QString name = QFileInfo(pathToFile).fileName();
    const Folders f = folders();
    const bool photo = name.endsWith(kJpg) || name.endsWith(kJts);
    const QString folder = photo ? f.photoPreview : f.videoPreview;
    if (folder.isEmpty())
        return;
    // "shot.jpg" and "shot.jts" share one preview: it stays while either
    // does (with previews kept beside the photos, it is the photo itself).
    if (photo) {
        const QString base = name.left(name.size() - (name.endsWith(kJpg) ? kJpg.size() : kJts.size()));
        const QString sibling = base + (name.endsWith(kJpg) ? kJts : kJpg);
        if (QFileInfo::exists(pathInFolder(QFileInfo(pathToFile).path(), sibling)))
            return;
    }
    QFile::remove(pathInFolder(folder, previewName(name)));
}

void GalleryManager::removeUnnecessaryElements()
{
    // Converting writes its metadata into "<name>.360.mp4" beside "<name>.mp4"
    // and renames it over the original when done. Such a file left beside its
    // original is an interrupted intermediate; nothing else is touched (a lone
    // ".360.mp4" may be the only complete copy).
    const QString video = folders().video;
    const QLatin1String intermediate(".360.mp4");
    for (const QFileInfo &info : filesOf(video)) {
        const QString name = info.fileName();
        if (!name.endsWith(intermediate))
            continue;
        const QString original = name.left(name.size() - intermediate.size()) + kMp4;
        if (QFileInfo::exists(pathInFolder(video, original))) {
            qDebug().noquote() << "[GalleryManager]: remove" << name;
            QFile::remove(info.filePath());
        }
    }
}

// ---------------------------------------------------------------- copying

void GalleryManager::copyFiles(QStringList urls)
{
    const Folders f = folders();
    if (!f.usable) {
        emit copyError(QStringLiteral("Cannot copy ") + urls.value(0));
        return;
    }
    for (const QString &folder : {f.video, f.snapshots})
        if (!QFileInfo(folder).isDir())
            QDir().mkpath(folder);
    emit needCopyFiles(urls, f.video, f.snapshots);
}

void GalleryManager::stopCopyFiles()
{
    emit needStopCopyFiles();
}

void GalleryManager::copyComplited()
{
    getList();
    emit copyFinished();
}

void GalleryManager::copyProgressChanged(int proc, qlonglong bytes, qlonglong totalBytes)
{
    emit progressCopyChanged(proc, bytes, totalBytes);
}

void GalleryManager::onCopyError(QString message)
{
    emit copyError(message);
}

// ---------------------------------------------------------------- small operations

bool GalleryManager::checkFile(QString fileName)
{
    return QFileInfo(fileName).isFile();
}

bool GalleryManager::previewReady(const QString &pathToFile)
{
    const Folders f = folders();
    const QFileInfo file(pathToFile);
    const QString name = file.fileName();
    // Only the account's own videos, and their previews by the gallery's
    // naming: the page cannot have a picture written anywhere else. Of
    // other files the preview is shown as it is.
    if (!f.usable || f.video.isEmpty() || !file.isFile() || pathToFile != pathInFolder(f.video, name)
        || !(name.endsWith(kTs) || name.endsWith(kMp4)))
        return true;
    const QString preview = pathInFolder(f.videoPreview, previewName(name));
    const PreviewState state = previewState(file, preview);
    if (state == PreviewState::Stale)
        QFile::remove(preview);
    if (state != PreviewState::Current)
        makeThumbnailFor(pathToFile, preview);
    return state == PreviewState::Current;
}

qulonglong GalleryManager::getSizeFile(QString file)
{
    const QFileInfo info(file);
    return info.exists() ? qulonglong(info.size()) : 0;
}

bool GalleryManager::removeConvertedSnapshot(QString path)
{
    const QFileInfo info(path);
    const QString folder = folders().snapshots;
    if (folder.isEmpty() || !info.fileName().endsWith(kJts)
        || QFileInfo(info.absolutePath()).canonicalFilePath() != QFileInfo(folder).canonicalFilePath()) {
        qWarning().noquote() << "[GalleryManager]: not a snapshot of the gallery:" << path;
        return false;
    }
    const bool removed = QFile::remove(path) || !QFileInfo::exists(path);
    qDebug().noquote() << "[GalleryManager]:" << (removed ? "removed" : "Can't remove") << path;
    return removed;
}

void GalleryManager::showInFinder(QString file)
{
    tryShowInFinder(file);
}

bool GalleryManager::tryShowInFinder(QString file)
{
    return Lib360Utils::instance()->tryOpenUrl(
        QUrl::fromLocalFile(QFileInfo(file).absolutePath()).toString(QUrl::FullyEncoded));
}
