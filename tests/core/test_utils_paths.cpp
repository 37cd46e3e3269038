// The user interface's utility object, the path helpers and the shell's
// registration, under the test X server.

#include "StoreFixture.h"
#include "app/ImageCache.h"
#include "app/MainWindow.h"
#include "app/QmlRegistration.h"
#include "camapi/CamManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "core/AccountFolders.h"
#include "core/Config.h"
#include "core/Lib360Utils.h"
#include "core/Paths.h"
#include "core/ViewMath.h"
#include "support/MetaOrder.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <memory>

namespace {

// The trailing slash lets the tests build an expected path by appending a relative name.
QString appDir()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

} // namespace

using UtilsTest = StoreTest;

TEST_F(UtilsTest, KeyValueStore)
{
    Lib360Utils *u = Lib360Utils::instance();
    // A missing key reads as empty text, zero or false, so a caller cannot tell it from a stored
    // value of that kind.
    EXPECT_EQ(u->getQSettingsVal("never"), QString());
    EXPECT_EQ(u->getQSettingsInt("never"), 0);
    EXPECT_FALSE(u->getQSettingsBool("never"));

    // Each row is one stored value with its reading as bool and as int. Empty text, "0" and
    // "false" in either case are false and other text is true. Text that is not a number reads as
    // 0, so "true" gives true but 0, while a real bool true gives 1.
    const struct {
        QVariant stored;
        bool asBool;
        int asInt;
    } cases[] = {
        {QStringLiteral("true"), true, 0},
        {QStringLiteral("false"), false, 0},
        {QStringLiteral("FALSE"), false, 0},
        {QStringLiteral("0"), false, 0},
        {QStringLiteral("7"), true, 7},
        {true, true, 1},
        {false, false, 0},
        {QStringLiteral(""), false, 0},
    };
    for (const auto &c : cases) {
        u->setQSettingsVal("k", c.stored);
        EXPECT_EQ(u->getQSettingsBool("k"), c.asBool) << c.stored.toString().toStdString();
        EXPECT_EQ(u->getQSettingsInt("k"), c.asInt) << c.stored.toString().toStdString();
    }
    // The number comes back as text, and the direct look into the store shows that the key is kept
    // under the App_Params group.
    u->setQSettingsVal("SELECTED_QUALITY", 2);
    EXPECT_EQ(u->getQSettingsVal("SELECTED_QUALITY"), QStringLiteral("2"));
    EXPECT_EQ(store().value("App_Params/SELECTED_QUALITY").toInt(), 2);

    // Clearing empties the whole store, view states included.
    Config config;
    SourceViewState state;
    state.id = 7;
    config.saveSourceState(state);
    // Proves that the view state was written. Without this, the empty store after clearing would
    // say nothing about view states.
    ASSERT_TRUE(store().contains("sourceState/7/phi"));
    u->clearQSettings();
    EXPECT_TRUE(store().allKeys().isEmpty());
    EXPECT_EQ(u->getQSettingsVal("SELECTED_QUALITY"), QString());
}

TEST_F(UtilsTest, PlatformAnswers)
{
    Lib360Utils *u = Lib360Utils::instance();
    EXPECT_EQ(u->get_APP_VERSION(), QStringLiteral("781"));
    EXPECT_EQ(u->getPlatform(), QStringLiteral("DESKTOP"));
    EXPECT_TRUE(u->isDesktop());
    EXPECT_FALSE(u->isPortrait());
    EXPECT_FALSE(u->currentDeviceIsPhone());
    EXPECT_DOUBLE_EQ(u->iphoneScale(), 1.0);
    // Stops the test here if there is no screen, because the next lines dereference the pointer.
    ASSERT_TRUE(QGuiApplication::primaryScreen());
    // The value is a ratio to 100 and not a density: a screen with 96 logical dots per inch gives
    // 0.96.
    EXPECT_DOUBLE_EQ(u->getDPI(), QGuiApplication::primaryScreen()->logicalDotsPerInch() / 100.0);
    EXPECT_DOUBLE_EQ(u->devicePixelRatio(), QGuiApplication::primaryScreen()->devicePixelRatio());
    EXPECT_EQ(u->getScreenPhysicalSize(), QGuiApplication::primaryScreen()->physicalSize());

    // The configuration-server questions go to the one configuration.
    Config::instance()->changeConfigUrl(QString());
    EXPECT_FALSE(u->hasNetworkConfig());
    Config::instance()->changeConfigUrl(QStringLiteral("http://127.0.0.1:9/config.xml"));
    EXPECT_TRUE(u->hasNetworkConfig());
    Config::instance()->changeConfigUrl(QString());

    // The portrait answer follows the last orientation handed to the slot, and upside-down
    // portrait counts as portrait.
    u->updateScreenOrientation(Qt::InvertedPortraitOrientation);
    EXPECT_TRUE(u->isPortrait());
    u->updateScreenOrientation(Qt::PrimaryOrientation);

    // Static storage lets the lambda reach the list without a capture.
    static QList<QUrl> opened;
    u->setUrlOpener([](const QUrl &url) {
        opened.append(url);
        return true;
    });
    u->openUrl(QStringLiteral("http://example.invalid/a b"));
    EXPECT_TRUE(u->tryOpenUrl(QStringLiteral("http://example.invalid/c")));
    // This opener refuses and records nothing, so the list stays at the two addresses opened
    // before it, and tryOpenUrl has to pass the refusal on.
    u->setUrlOpener([](const QUrl &) { return false; });
    EXPECT_FALSE(u->tryOpenUrl(QStringLiteral("http://example.invalid/d"))) << "no program took it";
    // Takes the lambda out of the shared object, so later tests do not call it.
    u->setUrlOpener(nullptr);
    // Guards first() below, which must not be called on an empty list.
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened.first().toString(QUrl::FullyEncoded), QStringLiteral("http://example.invalid/a%20b"));
}

// The utility object's interface in its fixed order; later additions follow.
TEST(Lib360UtilsMetaObject, MembersInInterfaceOrder)
{
    const QMetaObject *mo = &Lib360Utils::staticMetaObject;
    // The three lists match the order in which Qt's meta-object numbers members: signals, then
    // slots, then invokable methods. Moving a declaration within its group changes the index and
    // fails the check.
    const QStringList signalTable = {"orientationUpdated(Qt::ScreenOrientation)", "openVideoItem(int)",
                                     "launchedFromRemoteNotification(QString)", "shakeDetected()"};
    const QStringList slotTable = {"updateScreenOrientation(Qt::ScreenOrientation)"};
    const QStringList methodTable = {"get_APP_VERSION()",
                                     "setAudioDisabled(bool)",
                                     "isPortrait()",
                                     "getPhysicalSize()",
                                     "getNativeOreintation()",
                                     "getCurrentScreenOrientation()",
                                     "getDPI()",
                                     "getPlatform()",
                                     "isDesktop()",
                                     "smallScreen()",
                                     "iphoneScale()",
                                     "getScreenPhysicalSize()",
                                     "currentDeviceIsPhone()",
                                     "sendGAScreenView(QString)",
                                     "sendGAEvent(QString,QString,QString,int)",
                                     "setQSettingsVal(QString,QVariant)",
                                     "clearQSettings()",
                                     "getQSettingsVal(QString)",
                                     "getQSettingsInt(QString)",
                                     "getQSettingsBool(QString)",
                                     "hasNetworkConfig()",
                                     "updateConfigFromNetwork()",
                                     "setVideoItemIndex(int)",
                                     "isViewerMode()",
                                     "openUrl(QString)",
                                     "updateWin()",
                                     "isOculusEnabled()"};
    expectFixedMembers(mo, signalTable, slotTable, methodTable);
    // The call from QML yields no result; tryOpenUrl is the one that reports success.
    EXPECT_EQ(mo->method(mo->indexOfMethod("openUrl(QString)")).returnType(), int(QMetaType::Void));
}

TEST(Lib360UtilsScreen, SmallScreenFollowsTheDpi)
{
    // The screen's density is fixed per process: each case runs in a child.
    const QByteArray expected = qgetenv("ZD_EXPECT_SMALL_SCREEN");
    // The variable tells the two roles apart. It is set only for a child, which checks its one
    // value and returns here, so a child does not start children of its own.
    if (!expected.isEmpty()) {
        EXPECT_NEAR(Lib360Utils::instance()->smallScreen(), expected.toDouble(), 1e-9);
        return;
    }
    // Both pairs agree with the density divided by 100 and held to at least 1: 96 would give 0.96
    // but 1.0 is expected, and 144 gives 1.44.
    for (const auto &c : {std::make_pair("96", "1.0"), std::make_pair("144", "1.44")}) {
        QProcess child;
        // Starts from the parent's environment so that the child keeps its display settings, then
        // adds the two variables. Qt reads QT_FONT_DPI at startup, so it has to be set before the
        // process starts.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_FONT_DPI"), QString::fromLatin1(c.first));
        env.insert(QStringLiteral("ZD_EXPECT_SMALL_SCREEN"), QString::fromLatin1(c.second));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Runs this same test program again, with the filter cutting it down to this one test.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=Lib360UtilsScreen.SmallScreenFollowsTheDpi")});
        // Must be an ASSERT: the exit code means nothing while the child is still running.
        ASSERT_TRUE(child.waitForFinished(15000));
        EXPECT_EQ(child.exitCode(), 0) << c.first << " dpi:\n" << child.readAll().toStdString();
    }
}

TEST(Lib360UtilsWindow, RepaintsTheMainWindowOnlyWhenThereIsOne)
{
    // The steps below build on there being no window yet, so a window left by an earlier test ends
    // this one at once.
    ASSERT_TRUE(mainWindow.isNull());
    Lib360Utils::instance()->updateWin(); // no lookup installed: nothing happens
    installShellHooks();
    Lib360Utils::instance()->updateWin(); // no window yet: nothing happens

    auto window = std::make_unique<QQuickWindow>();
    int frames = 0;
    QObject::connect(window.get(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    window->resize(64, 64);
    window->show();
    // Showing the window paints by itself. Waiting for that frame and then taking the count keeps
    // it from being credited to updateWin.
    ASSERT_TRUE(zdtest::waitFor([&] { return frames > 0; })); // the first frame
    const int before = frames;
    mainWindow = window.get();
    Lib360Utils::instance()->updateWin();
    EXPECT_TRUE(zdtest::waitFor([&] { return frames > before; }));
    EXPECT_EQ(Lib360Utils::instance()->devicePixelRatio(), window->screen()->devicePixelRatio());
    // The global pointer clears itself when the window is destroyed; nothing here resets it by
    // hand. That is what keeps updateWin from reaching a deleted window.
    window.reset();
    EXPECT_TRUE(mainWindow.isNull());
}

// The services registered here stop their threads when the application's
// loop ends, while the application object still exists, as the program's
// end does; left to the static teardown, their workers are never deleted.
class ShellRegistration : public ::testing::Test {
protected:
    // Runs once, after the last test of the suite, so the services stay alive from one test to the
    // next.
    static void TearDownTestSuite()
    {
        // The signal is private to Qt's class and is therefore raised by name. The direct
        // connection makes this call itself run on the spot instead of being queued.
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        // No event loop is running to carry out deleteLater, so the pending deletions are
        // delivered by hand. The null receiver means all objects of this thread.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(ShellRegistration, QmlSeesTheUtilitiesAndTheEnums)
{
    QQmlEngine engine;
    // Has to come before the component is compiled: the text needs both the CppImport module and
    // the lib360utils name in this context.
    registerQmlTypes(engine.rootContext());
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.15\nimport CppImport 1.0\n"
                      "QtObject { property string platform: lib360utils.getPlatform();"
                      " property int code: ZDTypes.NETWORK_CONNECTION_ERROR }",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_EQ(object->property("platform").toString(), QStringLiteral("DESKTOP"));
    EXPECT_EQ(object->property("code").toInt(), 109);

    QQmlComponent creating(&engine);
    creating.setData("import CppImport 1.0\nZDTypes {}", QUrl());
    // The error is already present after compiling, so create() is not needed to see it.
    EXPECT_TRUE(creating.isError());
    EXPECT_TRUE(creating.errorString().contains(QStringLiteral("NOT MAY CREATE")));
}

TEST_F(ShellRegistration, QmlReachesTheCameraServices)
{
    QQmlEngine engine;
    registerQmlTypes(engine.rootContext());
    // Must be in place before create(), because Component.onCompleted runs inside that call and
    // the signal would otherwise be missed.
    QSignalSpy states(CamManager::instance(), &CamManager::camManagerStateChanged);
    QQmlComponent component(&engine);
    // Reads one enum from each of three classes, calls a method that returns text and one that
    // takes an enum argument, so each kind of access from QML is tried.
    component.setData("import QtQml 2.15\nimport CppImport 1.0\n"
                      "QtObject { property bool idle: cam_manager.camManagerState === CamManager.NOWORKING;"
                      " property int getCamera: CamAlg.M_GET_CAMERA;"
                      " property int forward: AdbManager.ADB_FORWARD;"
                      " property string code: cam_manager.generatePassword();"
                      " Component.onCompleted: cam_manager.callMethod(CamAlg.M_STOP_RESCAN_NETWORKS) }",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_TRUE(object->property("idle").toBool());
    EXPECT_EQ(object->property("getCamera").toInt(), 8);
    EXPECT_EQ(object->property("forward").toInt(), 3);
    EXPECT_EQ(object->property("code").toString().size(), 8);
    // The enum argument reached the front: a stopped rescan announces idle.
    EXPECT_EQ(states.count(), 1);

    QQmlComponent creating(&engine);
    creating.setData("import CppImport 1.0\nCamManager {}", QUrl());
    EXPECT_TRUE(creating.isError());
    EXPECT_TRUE(creating.errorString().contains(QStringLiteral("NOT MAY CREATE")));
}

TEST_F(ShellRegistration, LowerLayersSeeTheAccountFolders)
{
    const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    AccountFolders before = accountFolders();
    // With no folder chosen and nobody logged in, videos go to the user's movies folder, previews
    // to a subfolder of it, and the login is empty.
    EXPECT_EQ(before.video, movies);
    EXPECT_EQ(before.videoPreview, movies + "/screenshots");
    EXPECT_EQ(before.login, "");

    QQmlEngine engine;
    registerQmlTypes(engine.rootContext());
    ZDProfileManager *registry = ZDProfileManager::instance();
    // QML must get the very object that C++ uses; with a second one, changes made on one side
    // would not reach the other.
    EXPECT_EQ(engine.rootContext()->contextProperty("zd_profile_manager").value<QObject *>(), registry);
    registry->setCloudLoginAndPassword("a@example.com", "pw");
    registry->setNewPathToVideo("/media/videos");
    // The result is held by value, so the earlier copy does not change and a new call is needed to
    // see the new folder. The preview folder follows the chosen video folder.
    const AccountFolders after = accountFolders();
    EXPECT_EQ(after.video, "/media/videos");
    EXPECT_EQ(after.videoPreview, "/media/videos/screenshots");
    EXPECT_EQ(after.snapshots, registry->pathToSnapShots());
    EXPECT_EQ(after.login, "a@example.com");
    // Empties the login that the lower layers see, and leaves the shared registry logged out for
    // the tests after this one.
    registry->logout();
    EXPECT_EQ(accountFolders().login, "");
}

using PathsTest = StoreTest;

TEST_F(PathsTest, ResolveResourcePath)
{
    const QString dir = appDir();
    EXPECT_EQ(QString::fromUtf8(applicationDirPath()), dir);
    const QPair<QString, QString> cases[] = {
        {"bundle://a/b.ts", dir + "a/b.ts"},
        {"bundle:a/b.ts", dir + "a/b.ts"},
        {"file:///tmp/x.ts", "/tmp/x.ts"},
        {"file:////tmp/x.ts", "/tmp/x.ts"}, // a slash-rooted path behind the prefix
        {"file:///C:/v/x.ts", "/C:/v/x.ts"},
        {"file://x.mp4", dir + "x.mp4"},
        {"file:x.mp4", dir + "x.mp4"},
        {"rtsp://127.0.0.1:8554/cam", "rtsp://127.0.0.1:8554/cam"},
        {"FILE:///x", "FILE:///x"},
        {"Bundle:x", "Bundle:x"},
        {"/abs/path.ts", "/abs/path.ts"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolveResourcePath(c.first), c.second) << c.first.toStdString();
    // The two helpers are inverses, also for a name with a space.
    EXPECT_EQ(resolveResourcePath(localFileAddress("/tmp/y z.ts")), QStringLiteral("/tmp/y z.ts"));
    EXPECT_EQ(fileUrlPrefix, QStringLiteral("file:///"));
}

TEST_F(PathsTest, GalleryFolder)
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // Makes sure that the pictures folder lies in the fixture's own home; otherwise the calls
    // below would create folders in the real account.
    ASSERT_TRUE(pictures.startsWith(path("home")));
    ASSERT_FALSE(QFileInfo::exists(pictures)); // a fresh account has none yet
    // Asking for the path also creates the folder, as the next check shows.
    EXPECT_EQ(galleryPath(), pictures + "/Brenn");
    EXPECT_TRUE(QFileInfo(pictures + "/Brenn").isDir());
    // Two slashes are enough here because the path itself begins with one, which makes three in
    // the result.
    EXPECT_EQ(galleryPath(true), "file://" + pictures + "/Brenn");
    EXPECT_EQ(resolveResourcePath(galleryPath(true)), pictures + "/Brenn");
    // The default is worked out on each call, so it can follow a later change of the user's
    // folders.
    EXPECT_EQ(Lib360Utils::instance()->getQSettingsVal("gallery_paths"), QString()); // default not stored

    // The fixture's path begins with a slash, so the address has four; the stored folder must
    // still come back with one.
    setGalleryPath("file:///" + path("shots"));
    EXPECT_EQ(galleryPath(), path("shots"));
    EXPECT_FALSE(QFileInfo::exists(path("shots"))); // a chosen folder is used as it is
}

TEST_F(PathsTest, VideoFoldersAndFiles)
{
    const QString movies = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation) + "/Brenn/";
    const QStringList folders = videoFolders();
    EXPECT_EQ(folders, (QStringList{"file://", movies}));
    EXPECT_TRUE(QFileInfo(movies).isDir());

    // The program's folder is shared by all runs, so the process id keeps two runs from using the
    // same file.
    const QString beside = QStringLiteral("zd_videofiles_%1.mp4").arg(QCoreApplication::applicationPid());
    // The temporary object creates an empty file and closes it at the end of the statement. The
    // scan goes by names, so no content is needed.
    QFile(appDir() + beside).open(QIODevice::WriteOnly);
    for (const char *name : {"rec.ts", "clip.mp4.part", "notes.txt"})
        QFile(movies + name).open(QIODevice::WriteOnly);
    // A folder with a video's name, to show that folders are left out of the list.
    QDir(movies).mkdir("folder.mp4");
    const QStringList files = videoFiles();
    // Removed straight after the scan because it lies outside the fixture's folders.
    QFile::remove(appDir() + beside);
    EXPECT_TRUE(files.contains("file://" + beside));
    EXPECT_TRUE(files.contains(movies + "rec.ts"));
    // The video extension need not come last, so an unfinished "clip.mp4.part" is listed too.
    EXPECT_TRUE(files.contains(movies + "clip.mp4.part"));
    EXPECT_FALSE(files.contains(movies + "notes.txt"));
    EXPECT_FALSE(files.contains(movies + "folder.mp4"));
}

TEST_F(PathsTest, CachedImageFiles)
{
    const QString address = QStringLiteral("https://cdn.example.invalid/thumbs/a.jpg");
    installShellHooks();
    // With true, the call tells where the file would be, whether or not it exists, and gives a
    // plain path. Without it, the answer is a file address, or empty text while nothing is cached.
    const QString file = cachedImageFileUrl(address, true);
    EXPECT_EQ(file, ImageCache::instance()->cacheFilePath(QUrl(address), -1, -1));
    EXPECT_TRUE(file.startsWith(cacheDirPath()));
    EXPECT_TRUE(file.contains("/imagecache/"));
    EXPECT_EQ(cachedImageFileUrl(address), QString()); // not cached yet
    // Opening a file for writing does not create its folders, so they are made first.
    QDir().mkpath(QFileInfo(file).path());
    // An empty file is enough to count as cached.
    QFile(file).open(QIODevice::WriteOnly);
    EXPECT_EQ(cachedImageFileUrl(address), "file://" + file);
    // The requested size is part of the cache path, so a scaled image does not overwrite the one
    // kept with -1 for both sides.
    EXPECT_NE(ImageCache::instance()->cacheFilePath(QUrl(address), 1, -1), file);
}

TEST_F(PathsTest, FollowsTheUsersXdgFolders)
{
    QFile dirs(path("home/.config/user-dirs.dirs"));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    // $HOME is written literally and expanded when Qt reads the file, which is why the expected
    // paths below lie under the fixture's home.
    dirs.write("XDG_PICTURES_DIR=\"$HOME/Bilder\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    // Flushes the text to disk before the lookups read it.
    dirs.close();
    // The new folders take effect within the running process and are created on request, like the
    // defaults.
    EXPECT_EQ(galleryPath(), path("home/Bilder/Brenn"));
    EXPECT_TRUE(QFileInfo(path("home/Bilder/Brenn")).isDir());
    // value() gives empty text if the list is too short, so a missing entry fails the comparison
    // instead of stopping the program.
    EXPECT_EQ(videoFolders().value(1), path("home/Filme/Brenn/"));
    EXPECT_TRUE(QFileInfo(path("home/Filme/Brenn")).isDir());
}
