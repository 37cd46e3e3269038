// The real root window as the program opens it, under the harness's
// 1920x1080 X server: registration, placement, first screen, screenshot.
#include "app/AppInfo.h"
#include "app/MainWindow.h"
#include "app/QmlRegistration.h"
#include "app/Shell.h"
#include "cloudapi/CloudApiManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "core/StreamImageProvider.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaType>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

// Opens the program's root window once and lets the ShellWindow tests inspect that one live view:
// its geometry, context properties, registered QML types, first screen and drawn pixels. Log
// capture begins before registration, so tests can search the start-up lines afterwards. Since the
// window is shared, a test inherits the state the previous one left: the sign-in checks have to
// run before the screenshot test, which moves on to the camera list. ShellPlacement checks the
// centring arithmetic alone and needs no window.
class ShellWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        log = new LogCapture;
        Shell::registerEarlyTypes();
        view = new QQuickView;
        // The outcome is kept for SetUp to judge. The wait for exposure is not checked here; the
        // screenshot test, which depends on it, waits again and asserts.
        opened = Shell::openMainWindow(*view);
        if (opened)
            zdtest::waitFor([] { return view->isExposed(); }, 20000);
    }
    static void TearDownTestSuite()
    {
        // The view owns its engine, so the QML objects and their bindings are gone before the
        // services are told to stop.
        delete view;
        // As when the program's loop ends: the services stop their threads
        // while the application object still exists.
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        // No event loop runs at this point, so objects released with deleteLater would stay alive;
        // a null receiver delivers the pending deletions for all objects of this thread.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Goes last, so that lines logged during shutdown still have their capture in place.
        delete log;
    }
    // A fatal failure in SetUp skips the test body, which would otherwise dereference a root
    // object that does not exist.
    void SetUp() override { ASSERT_TRUE(opened) << "the root document did not load"; }

    // Evaluates in the root object's own context and scope, so the document's ids and the context
    // properties resolve as they do inside it. A script error fails the test and yields an invalid
    // value, which reads as 0 or false; inside a polling wait, even one failing attempt therefore
    // counts.
    QVariant evaluate(const QString &expression)
    {
        QQmlExpression e(qmlContext(view->rootObject()), view->rootObject(), expression);
        QVariant value = e.evaluate();
        EXPECT_FALSE(e.hasError()) << e.error().toString().toStdString();
        return value;
    }
    // Uses the view's engine and returns the error descriptions, an empty list meaning none. An
    // object that does get created is destroyed on return.
    QStringList creationErrors(const QByteArray &qml)
    {
        QQmlComponent component(view->engine());
        component.setData("import QtQuick 2.15\nimport CppImport 1.0\n" + qml, QUrl(QStringLiteral("test.qml")));
        std::unique_ptr<QObject> made(component.create());
        QStringList errors;
        for (const QQmlError &e : component.errors())
            errors << e.description();
        return errors;
    }

    // Static because the framework makes a new fixture object for each test, while the window has
    // to outlive them all.
    static inline LogCapture *log = nullptr;
    static inline QQuickView *view = nullptr;
    static inline bool opened = false;
};

TEST_F(ShellWindow, OpensTitledCentredWithItsFirstSizeAsMinimum)
{
    EXPECT_EQ(view->title(), QStringLiteral("Zelvo Desk"));
    EXPECT_EQ(mainWindow.data(), view);
    // The position expected below holds only on this screen: (1920 - 1200) / 2 = 360 and (1080 -
    // 700) / 2 = 190.
    ASSERT_EQ(view->screen()->geometry().size(), QSize(1920, 1080));
    EXPECT_EQ(view->size(), QSize(1200, 700));
    EXPECT_EQ(view->position(), QPoint(360, 190));
    EXPECT_EQ(view->minimumSize(), QSize(1200, 700));
    EXPECT_EQ(view->resizeMode(), QQuickView::SizeRootObjectToView);

    // The root follows the window as it grows (the minimum size is a hint to
    // the window manager; the test display has none to enforce it).
    view->resize(1400, 800);
    ASSERT_TRUE(zdtest::waitFor([] { return view->rootObject()->width() == 1400; }, 10000));
    EXPECT_EQ(view->rootObject()->height(), 800);
    // Puts the size back for the tests that follow; the screenshot expects 1200x700 and reads
    // pixels at fixed places.
    view->resize(1200, 700);
    ASSERT_TRUE(zdtest::waitFor([] { return view->rootObject()->width() == 1200; }, 10000));
}

TEST(ShellPlacement, CentresOnTheScreenSizeWithoutClamping)
{
    struct Case {
        QSize screen;
        QPoint place;
    };
    // A screen smaller than the window gives negative coordinates: (1024 - 1200) / 2 = -88. Odd
    // differences round towards zero: 1199 gives -1 / 2 = 0, and 1197 gives -3 / 2 = -1, not -2.
    const Case cases[] = {{{1920, 1080}, {360, 190}},
                          {{1024, 600}, {-88, -50}},
                          {{1201, 701}, {0, 0}},
                          {{1199, 699}, {0, 0}},
                          {{1197, 697}, {-1, -1}}};
    for (const Case &c : cases)
        EXPECT_EQ(Shell::centredPosition(c.screen, QSize(1200, 700)), c.place) << c.screen.width();
}

TEST_F(ShellWindow, RegistersEveryServiceBeforeTheRootRuns)
{
    EXPECT_TRUE(log->contains(QStringLiteral("Server is production")));
    const QStringList names = rootContextPropertyNames();
    // A newly registered property changes this count; one put at either end also changes the names
    // checked next.
    ASSERT_EQ(names.size(), 27);
    EXPECT_EQ(names.first(), QStringLiteral("cloud_api_manager"));
    EXPECT_EQ(names.last(), QStringLiteral("editor_app"));
    // These two are registered with a null value on purpose, so they are exempt from the non-null
    // check but must still be valid.
    const QStringList nullOnes{QStringLiteral("appstore_osx"), QStringLiteral("editor_app")};
    for (const QString &name : names) {
        const QVariant value = view->rootContext()->contextProperty(name);
        EXPECT_TRUE(value.isValid()) << name.toStdString();
        // Plain values such as the version text do not convert to an object and are only checked
        // for being set.
        if (!nullOnes.contains(name) && value.canConvert<QObject *>()) {
            EXPECT_NE(value.value<QObject *>(), nullptr) << name.toStdString();
        }
    }
    EXPECT_EQ(evaluate(QStringLiteral("app_number")).toString(), QStringLiteral("781"));
    EXPECT_EQ(evaluate(QStringLiteral("sw_version")).toString(), QStringLiteral("2.0.9"));
    // Strict comparison: the property has to be the number 1, as a boolean true would not match.
    EXPECT_EQ(evaluate(QStringLiteral("is_production === 1")).toBool(), true);
    EXPECT_EQ(evaluate(QStringLiteral("editor_app === null && appstore_osx === null")).toBool(), true);

    // Built services say nothing of the kind.
    for (const char *built : {"UploadVideoManager", "LiveStreamManager", "FirmwareUpdater", "GalleryManager"})
        EXPECT_TRUE(log->matching(QString::fromLatin1(built) + QStringLiteral(": not available")).isEmpty()) << built;
    EXPECT_EQ(evaluate(QStringLiteral("gallery_manager.currentSortType !== undefined")).toBool(), true);

    // The lookup is by text, so each type has to be registered under exactly this spelling.
    for (const char *type :
         {"CamAlg::METHOD_RESULT", "CamAlg::METHOD_NAME", "CloudApiManager::METHOD_NAME",
          "CloudApiManager::METHOD_RESULT", "AdbManager::ADB_COMMAND", "ZDTypes::FotaRequestResult",
          "ZDTypes::ZDOrientation", "UploadVideoManager::UPLOAD_STATE", "UploadVideoManager::UPLOAD_TYPE"})
        EXPECT_NE(QMetaType::type(type), int(QMetaType::UnknownType)) << type;
}

TEST_F(ShellWindow, UncreatableTypesRefuseAndTheTwoCreatableOnesCreate)
{
    for (const char *type :
         {"CloudApiManager", "CamManager", "CamAlg", "AdbManager", "FirmwareUpdater", "ZDTypes", "NetworkScanner",
          "Requester", "AudioStreamer", "UploadVideoManager", "SocialNetworkManager", "GalleryManager",
          "SettingsManager", "DownloadManager", "LiveStreamManager"}) {
        const QStringList errors = creationErrors(QByteArray(type) + " {}");
        // Fatal, because first() on an empty list is not allowed.
        ASSERT_EQ(errors.size(), 1) << type;
        EXPECT_EQ(errors.first(), QStringLiteral("NOT MAY CREATE")) << type;
    }
    for (const char *type : {"MapperP2P", "ImageCacher", "VideoEditor"})
        EXPECT_TRUE(creationErrors(QByteArray(type) + " {}").isEmpty()) << type;
    QQmlComponent component(view->engine());
    component.setData(
        "import QtQuick 2.15\nimport CppImport 1.0\nQtObject { property int v: CloudApiManager.M_GET_USER }",
        QUrl(QStringLiteral("enum.qml")));
    // CloudApiManager cannot be instantiated from QML, yet its enumeration values must stay
    // readable through the type name.
    std::unique_ptr<QObject> holder(component.create());
    ASSERT_TRUE(holder) << component.errorString().toStdString();
    EXPECT_EQ(holder->property("v").toInt(), int(CloudApiManager::M_GET_USER)) << "QML names the enumerations";
}

TEST_F(ShellWindow, FirstScreenIsSignInAndPreviewPicturesReachQml)
{
    ASSERT_TRUE(zdtest::waitFor([&] { return evaluate("main.stackViewRoot.depth").toInt() == 1; }, 10000));
    EXPECT_EQ(evaluate(QStringLiteral("main.basicScreen.currentScreenName")).toString(), QStringLiteral("LoginScreen"));
    EXPECT_EQ(evaluate(QStringLiteral("main.cameraListScreenActive")).toBool(), false);

    // The fetcher's provider is the engine's "streamimages".
    StreamImageProvider *provider = streamImageProvider();
    ASSERT_NE(provider, nullptr);
    // Both must be the same object, or pictures stored by the profile manager would never reach
    // QML.
    EXPECT_EQ(ZDProfileManager::instance()->imageProvider(), provider);
    QImage picture(40, 20, QImage::Format_RGB32);
    picture.fill(Qt::green);
    // The provider takes ownership of the picture, hence the separate heap copy.
    provider->setImage(QStringLiteral("abc"), new QImage(picture));
    QQmlComponent component(view->engine());
    component.setData("import QtQuick 2.15\nImage { source: \"image://streamimages/abc\"; cache: false }",
                      QUrl(QStringLiteral("img.qml")));
    std::unique_ptr<QObject> image(component.create());
    ASSERT_TRUE(image) << component.errorString().toStdString();
    // Status 2 is Image.Loading. A failed load ends the wait too, and is then caught by the size
    // check.
    ASSERT_TRUE(zdtest::waitFor([&] { return image->property("status").toInt() != 2; }, 10000));
    EXPECT_EQ(image->property("sourceSize").toSize(), QSize(40, 20));
}

TEST_F(ShellWindow, ScreenshotOfTheRootWindow)
{
    ASSERT_TRUE(zdtest::waitFor([] { return view->isExposed(); }, 10000));
    // The condition never holds, so this simply keeps events running for 600 ms.
    zdtest::waitFor([] { return false; }, 600); // the first screen's transition ends
    const QImage shot = view->grabWindow();
    // The grab is in device pixels, so the window size is scaled by the ratio before comparing.
    ASSERT_EQ(shot.size(), QSize(1200, 700) * view->devicePixelRatio());
    // The header and footer are drawn in the page colour, the first tab is
    // hidden on the sign-in screen.
    EXPECT_EQ(shot.pixelColor(600, 10), QColor("#f8f8f8"));
    EXPECT_EQ(shot.pixelColor(600, 690), QColor("#f8f8f8"));
    ASSERT_TRUE(shot.save(QStringLiteral(ZD_SCREENSHOT)));
    std::cout << "root window: " << ZD_SCREENSHOT << std::endl;

    // The same window on the camera list, with the header's tabs.
    evaluate(
        QStringLiteral("main.basicScreen.camListLoad(), main.mainStackView.next(\"qrc:/qml/CameraListScreen.qml\")"));
    ASSERT_TRUE(zdtest::waitFor([&] { return !evaluate(QStringLiteral("main.stackViewRoot.busy")).toBool(); }, 10000));
    // The stack is idle by now; the extra 300 ms let the new screen be drawn before the grab.
    zdtest::waitFor([] { return false; }, 300);
    const QImage tabs = view->grabWindow();
    EXPECT_EQ(tabs.pixelColor(50, 28), QColor("#f48e34")) << "the selected first tab";
    // Puts the suffix before the extension, so shot.png becomes shot-tabs.png and the first
    // picture is kept.
    const QString tabsPath = QStringLiteral(ZD_SCREENSHOT).replace(QStringLiteral(".png"), QStringLiteral("-tabs.png"));
    ASSERT_TRUE(tabs.save(tabsPath));
    std::cout << "root window on the camera list: " << tabsPath.toStdString() << std::endl;
}
