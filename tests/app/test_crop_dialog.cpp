// The crop dialog under the test X server, with the real trimmer behind it
// and stand-ins for the window's overlay, message box, gallery and player.
#include "../media/RecordingTestUtil.h"
#include "support/TestSupport.h"

#include "core/AccountFolders.h"
#include "media/editing/VideoEditor.h"

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Each test loads the dialog through a QML Loader, types and clicks as a user would, and reads
// what the dialog wrote into the objects around it. host() hands those objects over as initial
// properties, while shellHost() offers them as ids and aliases of its root; both use the object
// names that open() and stand() look up. The fixture fills the account's folder before a dialog
// loads, and open() has to run before the other helpers because it sets the pointers they use.
// Cuts finish in the background, so tests wait for the final message before checking the rest.
QByteArray host(const QString &videoName, double endTime = 9)
{
    const QString dialog = QUrl::fromLocalFile(zdtest::sourcePath("app/qml/ui/CropVideoScreen.qml")).toString();
    // The overlay records every change of its text in seen, so progress that is later replaced or
    // cleared can still be checked. Both strings go in with one arg() call, so a "%2" inside the
    // path is not taken for a place marker; %3 then gets the end time.
    return QStringLiteral(R"(
import QtQuick 2.15
Item {
    width: 1200; height: 700
    QtObject { id: overlay; objectName: "overlay"; property string text: ""; property var seen: [] 
               onTextChanged: seen.push(text) }
    QtObject { id: box; objectName: "box"; property string text: ""; function show(t) { text = t } }
    QtObject { id: gallery; objectName: "gallery"; property int lists: 0; function getList() { lists++ } }
    QtObject { id: player; objectName: "player"; property string written: ""
               function write360MetaData(p) { written = p } }
    Loader {
        id: loader; objectName: "loader"; anchors.fill: parent
        Component.onCompleted: setSource("%1", { videoName: "%2", startTime: 0, endTime: %3,
            busyOverlay: overlay, messageBox: box, galleryManager: gallery, playerItem: player, screenLoader: loader })
    }
}
)")
        .arg(dialog, videoName)
        .arg(endTime)
        .toUtf8();
}

// A root with the pieces the shell's root gives the dialog (settings loader,
// screen indicator, message shower, player item, fonts), loading the dialog
// and the message shower from the program's resources.
QByteArray shellHost()
{
    // The video and the range are fixed here, so open() ignores its name and end time for this
    // root. The indicator answers to "overlay" but holds its text in message, not text. The shower
    // is declared last and fills the root, so whatever it loads lies above the dialog.
    return QByteArray(R"(
import QtQuick 2.15
Item {
    id: main
    width: 1200; height: 700
    property int margin: 10
    property int normalTextSize: 14
    property int headerTextSize: 24
    property color mainTextColor: "#4e4e4e"
    property color orangeColor: "#f48e34"
    property color blueColor: "#4a90e2"
    property bool message: false
    property alias loaderSettingsScreen: loader
    property alias screenIndicator: indicator
    property alias messageShower: shower
    property QtObject glitem1: QtObject {
        objectName: "player"; property string written: ""; property bool isYoutubeStreaming: false
        function write360MetaData(p) { written = p }
    }
    FontLoader { id: regularFont; source: "qrc:/fonts/OpenSans-Regular.ttf" }
    FontLoader { id: boldFont; source: "qrc:/fonts/OpenSans-Bold.ttf" }
    FontLoader { id: latoBold; source: "qrc:/fonts/Lato-Bold.ttf" }
    FontLoader { id: latoMedium; source: "qrc:/fonts/Lato-Medium.ttf" }
    FontLoader { id: latoRegular; source: "qrc:/fonts/Lato-Regular.ttf" }
    QtObject { id: indicator; objectName: "overlay"; property string message: ""; property var seen: []
               onMessageChanged: seen.push(message) }
    Loader { id: loader; objectName: "loader"; anchors.fill: parent
        Component.onCompleted: setSource("qrc:/qml/ui/CropVideoScreen.qml",
                                         { videoName: "rec.mp4", startTime: 0, endTime: 9 }) }
    Loader { id: shower; objectName: "shower"; anchors.fill: parent }
}
)");
}

// Gives each test its own account folder "me" with three copies of one clip: rec.mp4 to cut from,
// x.mkv with the same bytes under another extension, and taken.mp4 to occupy a name.
class CropDialogTest : public zdtest::TempDirTest {
protected:
    void SetUp() override
    {
        zdtest::TempDirTest::SetUp();
        // A static local, so the type is registered once per process although SetUp runs before
        // each test. It has to happen before a document that imports CppImport is loaded.
        static const int registered = qmlRegisterType<VideoEditor>("CppImport", 1, 0, "VideoEditor");
        (void)registered;
        // A fatal failure here also keeps the test body from running, so no test works on missing
        // copies.
        ASSERT_FALSE(zdtest::recording::clip("clip.mp4").isEmpty());
        folder = path("videos/me");
        QDir().mkpath(folder);
        QFile::copy(zdtest::recording::clip("clip.mp4"), folder + "/rec.mp4");
        QFile::copy(zdtest::recording::clip("clip.mp4"), folder + "/x.mkv");
        QFile::copy(zdtest::recording::clip("clip.mp4"), folder + "/taken.mp4");
        const QString video = path("videos");
        // The path is captured by value because the function outlives this method. Together with
        // "me" it leads to the folder filled above.
        setAccountFoldersSource([video] { return AccountFolders{video, {}, {}, {}, QStringLiteral("me")}; });
    }
    // The source is global; resetting it keeps this test's folder from reaching the next one.
    void TearDown() override { setAccountFoldersSource(nullptr); }

    void open(const QString &videoName, bool inShell = false, double endTime = 9)
    {
        view = std::make_unique<zdtest::QuickViewHost>(inShell ? shellHost() : host(videoName, endTime));
        ASSERT_TRUE(view->ok()) << qPrintable(view->errors());
        // Mouse and key events are sent to the window, so it has to be on screen before a test
        // clicks.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(static_cast<QWindow *>(view->view())));
        // The Loader gets its source while the root is being completed, so its item can be read as
        // soon as the view is up.
        dialog = view->root()->findChild<QObject *>("loader")->property("item").value<QQuickItem *>();
        ASSERT_TRUE(dialog);
        field = dialog->findChild<QQuickItem *>("nameField");
        apply = dialog->findChild<QQuickItem *>("applyButton");
        ASSERT_TRUE(field && apply);
    }
    QObject *stand(const char *name) { return view->root()->findChild<QObject *>(name); }
    // Clicks the middle of the item through the window, so a disabled or covered item reacts as it
    // would for a user. In a 200 by 40 item the point is (100, 20), mapped to the scene.
    void click(QQuickItem *item)
    {
        const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view->view(), Qt::LeftButton, Qt::NoModifier, c.toPoint());
    }
    // Adds to what the field already holds, so callers empty it first. Characters outside Latin-1
    // cannot be sent this way; such names are set as a property.
    void type(const QString &text)
    {
        click(field);
        for (const QChar ch : text)
            QTest::keyClick(static_cast<QWindow *>(view->view()), ch.toLatin1());
    }

    QString folder;
    std::unique_ptr<zdtest::QuickViewHost> view;
    // These three point into the loaded item and do not own it: they must not be used once the
    // loader's source is cleared or the view is replaced.
    QQuickItem *dialog = nullptr;
    QQuickItem *field = nullptr;
    QQuickItem *apply = nullptr;
};

} // namespace

TEST_F(CropDialogTest, ApplyNeedsANameThatDoesNotStartWithADotAndTheFieldRefusesSeparators)
{
    open("rec.mp4");
    // typed is sent key by key, text is what the field then shows, and enabled is the state of the
    // apply button. For "a<b>c" the field drops both brackets and shows "abc". Blanks are kept in
    // the field, but a name of blanks alone leaves the button disabled.
    struct Case {
        const char *typed;
        const char *text;
        bool enabled;
    } cases[] = {{"", "", false},           {"   ", "   ", false},   {".hidden", ".hidden", false},
                 {"a<b>c", "abc", true},    {"x/y\\z", "xyz", true}, {"p'q\"r`s%t&u|v", "pqrstuv", true},
                 {" name ", " name ", true}};
    for (const Case &c : cases) {
        field->setProperty("text", QString());
        type(c.typed);
        EXPECT_EQ(field->property("text").toString(), QString(c.text)) << c.typed;
        EXPECT_EQ(apply->isEnabled(), c.enabled) << c.typed;
        EXPECT_EQ(apply->opacity(), c.enabled ? 1.0 : 0.5) << c.typed;
    }
}

// What the dialog says of a finished piece: its name and folder.
static QString readyNotice(const QString &folder, const QString &name)
{
    // Both strings go in with one arg() call, so a percent sign in the name cannot swallow the
    // folder.
    return QStringLiteral("The trimmed video is ready: %1\nIt is saved in %2 and shown in My Gallery.")
        .arg(name, QDir::cleanPath(folder));
}

TEST_F(CropDialogTest, ANameTakenOrTooLongIsRefusedAndACutReportsProgressAndItsFile)
{
    open("rec.mp4");
    const QObject *title = dialog->findChild<QObject *>("title");
    EXPECT_TRUE(title && title->property("text").toString() == "Trim video");
    // Typed without an extension: the dialog adds the one of the source, so this meets taken.mp4.
    type("taken");
    click(apply);
    EXPECT_EQ(stand("box")->property("text").toString(), QString("File with the same name already exists"));
    EXPECT_FALSE(QFile::exists(folder + "/taken.mp4.tmp"));

    // A name the file system cannot hold (a pasted page of text), also
    // when its characters take more than a byte each.
    for (const QString &name : {QString(10000, QLatin1Char('n')), QString(130, QChar(0x0436))}) {
        // Both rounds expect the same message, so the first one's text would otherwise let the
        // second pass unchecked.
        stand("box")->setProperty("text", QString());
        // Set directly because type() cannot send the second name. That one has only 130
        // characters, but at two bytes each it takes 260 bytes, over the usual limit of 255.
        field->setProperty("text", name);
        click(apply);
        EXPECT_EQ(stand("box")->property("text").toString(),
                  QString("The name is too long. Please choose a shorter one."));
        EXPECT_EQ(stand("overlay")->property("text").toString(), QString());
        EXPECT_NE(stand("loader")->property("source").toUrl(), QUrl()) << "the dialog stays for another name";
    }
    // Still just the three copies from SetUp: the refused names left no file behind.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);

    field->setProperty("text", QString());
    // The blanks around the name are allowed in the field but trimmed from the file name, which
    // becomes piece.mp4.
    type(" piece ");
    click(apply);
    const QString ready = readyNotice(folder, "piece.mp4");
    // The checks below read the state once without waiting, so they rely on the dialog having
    // cleared the overlay and closed by the time this message can be seen.
    ASSERT_TRUE(zdtest::waitFor([&] { return stand("box")->property("text").toString() == ready; }, 30000))
        << qPrintable(stand("box")->property("text").toString());
    const QStringList seen = stand("overlay")->property("seen").toStringList();
    ASSERT_FALSE(seen.isEmpty());
    // The first entry is examined because the last is the empty text from clearing the overlay.
    EXPECT_TRUE(seen.first().startsWith("Recording ")) << qPrintable(seen.join(", "));
    EXPECT_TRUE(seen.first().endsWith("%"));
    EXPECT_EQ(stand("overlay")->property("text").toString(), QString()) << "the overlay is cleared";
    EXPECT_EQ(stand("loader")->property("source").toUrl(), QUrl()) << "the dialog closed";
    EXPECT_EQ(stand("gallery")->property("lists").toInt(), 1);
    EXPECT_EQ(stand("player")->property("written").toString(), folder + "/piece.mp4");
    EXPECT_TRUE(QFile::exists(folder + "/piece.mp4"));
}

TEST_F(CropDialogTest, AFailedCutClearsTheOverlayAndSaysSo)
{
    open("x.mkv"); // no container for a name without a known extension
    type("out");
    click(apply);
    ASSERT_TRUE(zdtest::waitFor([&] { return stand("box")->property("text").toString() == "Error"; }, 30000));
    EXPECT_EQ(stand("overlay")->property("text").toString(), QString());
    EXPECT_NE(stand("loader")->property("source").toUrl(), QUrl()) << "the dialog stays for another name";
    // Lets the shared recorder finish before the fixture resets the folders and the next test
    // begins.
    RecorderController::instance()->waitForFinished();
}

TEST_F(CropDialogTest, APieceUnderASecondIsRefusedWithTheReason)
{
    // From 0 to 0.2 seconds, well below the one-second minimum.
    open("rec.mp4", false, 0.2);
    type("short");
    click(apply);
    const QString why("The piece is shorter than the one-second minimum and was not saved. "
                      "Please choose a longer piece.");
    // Waits for any text, not the expected one, so a wrong message fails at once and is shown
    // instead of running into the timeout.
    ASSERT_TRUE(zdtest::waitFor([&] { return !stand("box")->property("text").toString().isEmpty(); }, 30000));
    EXPECT_EQ(stand("box")->property("text").toString(), why);
    EXPECT_EQ(stand("overlay")->property("text").toString(), QString());
    EXPECT_FALSE(QFile::exists(folder + "/short.mp4"));
    RecorderController::instance()->waitForFinished();
}

TEST_F(CropDialogTest, AClickOutsideThePanelClosesIt)
{
    open("rec.mp4");
    // A point near the window's corner, away from the panel.
    QTest::mouseClick(view->view(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    EXPECT_EQ(stand("loader")->property("source").toUrl(), QUrl());
}

TEST_F(CropDialogTest, InTheShellItReportsThroughTheRootsIndicatorAndMessageShower)
{
    open("rec.mp4", true);
    type("taken");
    click(apply);
    QObject *shower = stand("shower");
    // The shower has no item until the dialog gives it a document to load, so the item is awaited
    // before its message is read.
    ASSERT_TRUE(zdtest::waitFor([&] { return shower->property("item").value<QObject *>() != nullptr; }, 5000));
    EXPECT_EQ(shower->property("item").value<QObject *>()->property("message").toString(),
              QString("File with the same name already exists"));
    // Unloads the first message, which lies over the dialog and would otherwise stand between the
    // clicks and the field.
    shower->setProperty("source", QUrl());

    field->setProperty("text", QString());
    type("shell");
    click(apply);
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            // Fetched anew on each try: the shower is empty until the cut ends, and its next item
            // is a different object.
            QObject *item = shower->property("item").value<QObject *>();
            return item && item->property("message").toString() == readyNotice(folder, "shell.mp4");
        },
        30000));
    const QStringList seen = stand("overlay")->property("seen").toStringList();
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_TRUE(seen.first().startsWith("Recording ")) << qPrintable(seen.join(", "));
    EXPECT_EQ(stand("overlay")->property("message").toString(), QString());
    EXPECT_EQ(stand("loader")->property("source").toUrl(), QUrl());
    EXPECT_EQ(stand("player")->property("written").toString(), folder + "/shell.mp4");
}
