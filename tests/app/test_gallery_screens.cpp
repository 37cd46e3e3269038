// Qt Quick Test entry of the gallery screens. The documents run against the
// program's real registration and root window; the gallery manager is a
// real one whose account folders lie in a temporary folder the tests fill,
// so listing, copying and deleting happen on real files.
#include "GalleryFixture.h"
#include "app/GalleryManager.h"
#include "app/QmlRegistration.h"
#include "app/Shell.h"
#include "core/Lib360Utils.h"
#include "platform/memory/LeakCheck.h"
#include "support/TestLocale.h"

#include <QColor>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QUrl>
#include <QtQuickTest>
#include <memory>
#include <mutex>

namespace {

// The warnings the program's own documents print (binding and type errors
// name their "qrc:/qml/..." file); the page is driven without any.
std::mutex g_warningsLock;
QStringList g_qmlWarnings;
QtMessageHandler g_previousHandler = nullptr;

void recordQmlWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String("qrc:/qml/"))) {
        std::lock_guard<std::mutex> lock(g_warningsLock);
        g_qmlWarnings << message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

class GalleryTestHooks : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString videoFolder READ videoFolder NOTIFY foldersChanged)
    Q_PROPERTY(QString snapshotFolder READ snapshotFolder NOTIFY foldersChanged)
    Q_PROPERTY(QString outside READ outside CONSTANT)
    Q_PROPERTY(QStringList openedUrls READ openedUrls)
public:
    GalleryTestHooks()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "handle");
        reset();
    }
    ~GalleryTestHooks() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    // The account as the manager reads it at every use (any thread).
    AccountFolders account() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_account;
    }

    QString videoFolder() const { return account().video + QStringLiteral("/tester"); }
    QString snapshotFolder() const { return account().snapshots + QStringLiteral("/tester"); }
    // Where the files to add to the gallery come from.
    QString outside() const { return m_dir.path() + QStringLiteral("/outside"); }
    QStringList openedUrls() const { return m_urls; }
    // Every address handed to the desktop is refused (true), as on a
    // computer without a program for it; false: they reach the recorder.
    Q_INVOKABLE void refuseUrls(bool refuse)
    {
        Lib360Utils::instance()->setUrlOpener(refuse ? +[](const QUrl &) { return false; } : nullptr);
    }

    // Fresh, empty account folders on the ordinary disk.
    Q_INVOKABLE void reset()
    {
        m_smallDisk.reset();
        for (const char *sub : {"/Movies", "/Pictures", "/outside"})
            QDir(m_dir.path() + QLatin1String(sub)).removeRecursively();
        setVideoBase(m_dir.path() + QStringLiteral("/Movies"));
        m_urls.clear();
    }
    // The video folder on a file system with room for `kib` KiB only.
    Q_INVOKABLE bool useSmallDisk(int kib)
    {
        m_smallDisk = std::make_unique<zdtest::SmallDisk>(kib);
        if (!m_smallDisk->ok())
            return false;
        setVideoBase(m_smallDisk->path());
        return true;
    }
    Q_INVOKABLE bool writeFile(const QString &path, int size)
    {
        return zdtest::writeFile(path, zdtest::patternBytes(size)) && clockPast(path);
    }
    // A short clip of one colour, made by ffmpeg.
    Q_INVOKABLE bool makeClip(const QString &path, const QString &colour)
    {
        QDir().mkpath(QFileInfo(path).path());
        return zdtest::runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("color=c=%1:s=320x160:r=10").arg(colour), QStringLiteral("-frames:v"),
                                  QStringLiteral("5"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), path})
            == 0
            && clockPast(path);
    }
    // `count` small files "<prefix>NNNN<suffix>" in a folder, for a large
    // gallery.
    Q_INVOKABLE bool writeMany(const QString &folder, const QString &prefix, const QString &suffix, int count)
    {
        QDir().mkpath(folder);
        for (int i = 0; i < count; ++i) {
            QFile f(folder + QLatin1Char('/') + prefix + QString::asprintf("%04d", i) + suffix);
            if (!f.open(QIODevice::WriteOnly) || f.write("x", 1) != 1)
                return false;
        }
        return true;
    }
    // A large file that takes no room (a hole), to copy for long.
    Q_INVOKABLE bool writeSparse(const QString &path, qint64 size)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.resize(size);
    }
    // The documents' warnings since the last call. Recording starts at the
    // first call, on top of the handler the test runner has installed.
    Q_INVOKABLE QStringList takeQmlWarnings()
    {
        const QtMessageHandler current = qInstallMessageHandler(recordQmlWarnings);
        if (current != recordQmlWarnings)
            g_previousHandler = current;
        std::lock_guard<std::mutex> lock(g_warningsLock);
        QStringList taken;
        taken.swap(g_qmlWarnings);
        return taken;
    }
    Q_INVOKABLE bool exists(const QString &path) const { return QFileInfo::exists(path); }
    Q_INVOKABLE bool makeFolder(const QString &path) const { return QDir().mkpath(path); }
    Q_INVOKABLE bool remove(const QString &path) { return QFile::remove(path); }
    Q_INVOKABLE bool sameContent(const QString &a, const QString &b) const
    {
        return zdtest::readFile(a) == zdtest::readFile(b);
    }
    // Every entry of a folder, hidden ones too (a partial copy is hidden).
    Q_INVOKABLE QStringList entries(const QString &folder) const
    {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    Q_INVOKABLE QString fileUrl(const QString &path) const { return QUrl::fromLocalFile(path).toString(); }
    // Drags files from another program over the window at `item`'s centre,
    // as the platform hands them over (enter, then move): whether the
    // window takes the drag. It hovers there until dropFiles or leaveDrag.
    Q_INVOKABLE bool dragFiles(QQuickItem *item, const QStringList &urls)
    {
        if (!item || !item->window())
            return false;
        m_dragWindow = item->window();
        QList<QUrl> list;
        for (const QString &url : urls)
            list << QUrl(url);
        m_dragMime = std::make_unique<QMimeData>();
        m_dragMime->setUrls(list);
        m_dragPos = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QDragEnterEvent enter(m_dragPos, kDragActions, m_dragMime.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(m_dragWindow, &enter);
        QDragMoveEvent move(m_dragPos, kDragActions, m_dragMime.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(m_dragWindow, &move);
        m_dragAction = move.isAccepted() ? move.dropAction() : Qt::IgnoreAction;
        return move.isAccepted();
    }
    Q_INVOKABLE void leaveDrag()
    {
        if (!m_dragWindow)
            return;
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(m_dragWindow, &leave);
        m_dragWindow = nullptr;
    }
    // Drops the hovering drag: the action it was taken with, IgnoreAction
    // when the window refused it.
    Q_INVOKABLE int dropFiles()
    {
        if (!m_dragWindow)
            return Qt::IgnoreAction;
        if (m_dragAction == Qt::IgnoreAction) {
            leaveDrag();
            return Qt::IgnoreAction;
        }
        QDropEvent drop(m_dragPos, kDragActions, m_dragMime.get(), Qt::LeftButton, Qt::NoModifier);
        drop.setDropAction(m_dragAction);
        QCoreApplication::sendEvent(m_dragWindow, &drop);
        m_dragWindow = nullptr;
        return drop.isAccepted() ? int(drop.dropAction()) : int(Qt::IgnoreAction);
    }
    // A picture file, as the player writes previews.
    Q_INVOKABLE bool writePicture(const QString &path)
    {
        QDir().mkpath(QFileInfo(path).path());
        QImage image(64, 32, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        return image.save(path, "JPG");
    }
    // Waits until the gallery has made the pictures it was making.
    Q_INVOKABLE void settleThumbnails()
    {
        if (m_gallery)
            m_gallery->waitForThumbnails();
        QCoreApplication::processEvents();
    }
    // The colour the window shows at a point of an item (grabImage of the
    // test runner takes an item's own coordinates for the window's).
    Q_INVOKABLE QColor shownColour(QQuickItem *item, qreal x, qreal y) const
    {
        if (!item || !item->window())
            return QColor();
        const QImage shown = item->window()->grabWindow();
        const QPoint at = (item->mapToScene(QPointF(x, y)) * item->window()->effectiveDevicePixelRatio()).toPoint();
        return shown.rect().contains(at) ? shown.pixelColor(at) : QColor();
    }
    // Makes the small disk read-only: nothing on it can be deleted.
    Q_INVOKABLE bool freezeSmallDisk() { return m_smallDisk && m_smallDisk->makeReadOnly(); }
    // Lets the running listing and removals end and their results arrive.
    Q_INVOKABLE void settle()
    {
        if (m_gallery) {
            m_gallery->waitForTasks();
            QCoreApplication::sendPostedEvents(m_gallery);
        }
    }
    void setGallery(GalleryManager *gallery) { m_gallery = gallery; }

public slots:
    void handle(const QUrl &url) { m_urls << url.toString(); }

signals:
    void foldersChanged();

private:
    // The gallery dates a file by its creation, and files written one after
    // the other can share it (the file system's clock moves in ticks of a few
    // milliseconds), leaving their order on the page to chance: a test's next
    // file is written once the clock has moved past the one just written.
    bool clockPast(const QString &path) const
    {
        const auto dateOf = [](const QFileInfo &info) {
            QDateTime d = info.birthTime();
            if (!d.isValid())
                d = info.metadataChangeTime();
            return d.toMSecsSinceEpoch();
        };
        const qint64 written = dateOf(QFileInfo(path));
        const QString probe = m_dir.path() + QStringLiteral("/clock-probe");
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000) {
            QFile::remove(probe);
            if (!zdtest::writeFile(probe, QByteArrayLiteral("x")))
                return false;
            if (dateOf(QFileInfo(probe)) > written)
                return QFile::remove(probe);
            QThread::msleep(1);
        }
        return false;
    }
    void setVideoBase(const QString &videoBase)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_account.video = videoBase;
            m_account.videoPreview = videoBase + QStringLiteral("/screenshots");
            m_account.snapshots = m_dir.path() + QStringLiteral("/Pictures");
            m_account.photoPreview = m_account.snapshots + QStringLiteral("/screenshots");
            m_account.login = QStringLiteral("tester");
        }
        QDir().mkpath(videoFolder());
        QDir().mkpath(snapshotFolder());
        QDir().mkpath(outside());
        emit foldersChanged();
    }

    QTemporaryDir m_dir;
    mutable std::mutex m_lock;
    AccountFolders m_account;
    std::unique_ptr<zdtest::SmallDisk> m_smallDisk;
    QStringList m_urls;
    GalleryManager *m_gallery = nullptr;
    static constexpr Qt::DropActions kDragActions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QPointer<QQuickWindow> m_dragWindow;
    std::unique_ptr<QMimeData> m_dragMime;
    QPoint m_dragPos;
    Qt::DropAction m_dragAction = Qt::IgnoreAction;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable()
    {
        zd::platform::keepGlDriverLoaded();
        zdtest::useLocaleOfEnvironment();
        Shell::registerEarlyTypes();
    }
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        registerQmlTypes(engine->rootContext());
        m_hooks = std::make_unique<GalleryTestHooks>();
        GalleryTestHooks *hooks = m_hooks.get();
        m_gallery = std::make_unique<GalleryManager>([hooks] { return hooks->account(); });
        hooks->setGallery(m_gallery.get());
        engine->rootContext()->setContextProperty(QStringLiteral("gallery_test"), hooks);
        engine->rootContext()->setContextProperty(QStringLiteral("gallery_manager"), m_gallery.get());
    }
    void cleanupTestCase()
    {
        m_gallery->shutDown();
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private:
    std::unique_ptr<GalleryTestHooks> m_hooks;
    std::unique_ptr<GalleryManager> m_gallery;
};

QUICK_TEST_MAIN_WITH_SETUP(gallery_screens, Setup)

#include "test_gallery_screens.moc"
