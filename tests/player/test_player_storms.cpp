// The player item driven as the page's QML drives it, hard: requests in
// storms, a quality switch still opening when the source changes, the window
// hidden, minimised, resized every frame and moved to a screen, two items in
// one window, an item moved between windows, calls before any window, and a
// source that cannot open while its item goes. CTest runs these on the
// threaded render loop (the program's) and on the basic one.
#include "../render/RenderTestUtil.h"
#include "PlayerHost.h"
#include "player/PlaybackPipeline.h"
#include "render/Viewport.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <QThreadPool>
#include <memory>

using zdtest::player::PageTimer;

namespace {

bool waitForShownSets(GLItem *item, qint64 more, int timeoutMs = 15000)
{
    const qint64 target = item->drawer()->framesShown() + more;
    return zdtest::waitFor([&] { return item->drawer()->framesShown() >= target; }, timeoutMs);
}

void startPlaying(GLItem *item, Source *source)
{
    item->setPaused(false);
    item->onVideoShow(true);
    item->startRender();
    item->drawer()->selectVideo_async(source, 0, false);
}

// Two sources: "a" with a second quality, "b" a plain clip.
QVector<SourcePtr> loadTwoSources()
{
    const QByteArray clip = zdtest::mediaPath("dfisheye.mp4").toUtf8();
    const QByteArray fast = zdtest::mediaPath("dfisheye_faststart.mp4").toUtf8();
    const QByteArray doc = "<config><sources>"
                           "<source name=\"a\" uid=\"11\"><url>"
        + clip + "</url><url quality=\"1\">" + fast
        + "</url></source>"
          "<source name=\"b\" uid=\"12\"><url>"
        + fast
        + "</url></source>"
          "</sources></config>";
    Config::instance()->loadFromString(doc.constData());
    return {Config::instance()->sourceAt(0), Config::instance()->sourceAt(1)};
}

} // namespace

// Sources switched while a quality switch is still opening, with pause,
// resume and seek requests in between: the last source asked for plays.
TEST(PlayerStorms, SourceAndQualityAndSeekStorm)
{
    const QVector<SourcePtr> sources = loadTwoSources();
    ASSERT_TRUE(sources[0] && sources[1]);
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem *item = host.item();
    startPlaying(item, sources[0].get());
    ASSERT_TRUE(waitForShownSets(item, 3));
    for (int round = 0; round < 25; ++round) {
        item->drawer()->switchQualityTo(round % 2 ? 0 : 1);
        QTest::qWait(round % 4 * 5);
        item->setPaused(round % 3 == 0);
        item->setCurrentTime(double(round % 3));
        item->setSeeking(round % 2 == 0);
        item->drawer()->selectVideo_async(sources[round % 2].get(), 0, false);
        item->setPaused(false);
        item->initialize();
        QCoreApplication::processEvents();
    }
    item->drawer()->selectVideo_async(sources[1].get(), 0, false);
    item->setSeeking(false);
    ASSERT_TRUE(host.settle());
    EXPECT_TRUE(waitForShownSets(item, 10));
    EXPECT_EQ(item->drawer()->currentSource(), sources[1]);
}

// The window hidden and shown, minimised and restored, resized on every
// frame and put on a screen: the item plays on and draws its whole area.
TEST(PlayerStorms, WindowHiddenMinimisedResizedAndMovedToAScreen)
{
    const QVector<SourcePtr> sources = loadTwoSources();
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    QQuickView *view = host.view();
    startPlaying(host.item(), sources[0].get());
    ASSERT_TRUE(waitForShownSets(host.item(), 3));

    for (int round = 0; round < 4; ++round) {
        view->hide();
        QTest::qWait(30);
        view->show();
        view->showMinimized();
        QTest::qWait(30);
        view->showNormal();
        ASSERT_TRUE(waitForShownSets(host.item(), 2)) << "round " << round;
    }
    int resizes = 0;
    bool resizing = true;
    const QMetaObject::Connection c = QObject::connect(view, &QQuickWindow::frameSwapped, view, [&] {
        // A report already queued may still come after the disconnect.
        if (!resizing)
            return;
        ++resizes;
        view->resize(600 + resizes % 7 * 50, 350 + resizes % 5 * 40);
    });
    ASSERT_TRUE(waitForShownSets(host.item(), 20));
    resizing = false;
    QObject::disconnect(c);
    view->setScreen(QGuiApplication::primaryScreen());
    view->resize(640, 360);
    // The window system answers the last resize in its own time.
    ASSERT_TRUE(zdtest::waitFor([&] { return host.item()->width() == 640 && host.item()->height() == 360; }, 5000))
        << view->width() << "x" << view->height();
    ASSERT_TRUE(waitForShownSets(host.item(), 3));
    ASSERT_TRUE(host.settle());
    EXPECT_EQ(host.item()->viewport(0)->width, qRound(640 * view->effectiveDevicePixelRatio()));
    EXPECT_EQ(host.item()->viewport(0)->height, qRound(360 * view->effectiveDevicePixelRatio()));
}

// Two items in one window both play; one of them moved back and forth
// between two windows plays in each.
TEST(PlayerStorms, TwoItemsInOneWindowAndOneMovedBetweenWindows)
{
    const QVector<SourcePtr> sources = loadTwoSources();
    zdtest::player::PlayerHost host("import QtQuick 2.15\nimport ZuvevoruZida 1.0\n"
                                    "GLItem { anchors.fill: parent\n"
                                    "  GLItem { objectName: \"second\"; width: 300; height: 200 } }\n");
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    auto *second = host.item()->findChild<GLItem *>("second");
    ASSERT_NE(second, nullptr);
    startPlaying(host.item(), sources[0].get());
    PageTimer page(second);
    startPlaying(second, sources[1].get());
    ASSERT_TRUE(waitForShownSets(host.item(), 5));
    ASSERT_TRUE(waitForShownSets(second, 5));

    QQuickWindow other;
    other.resize(500, 300);
    other.show();
    for (int round = 0; round < 6; ++round) {
        second->setParentItem(round % 2 == 0 ? other.contentItem() : host.item());
        EXPECT_TRUE(waitForShownSets(second, 3)) << "round " << round;
        EXPECT_TRUE(waitForShownSets(host.item(), 3)) << "round " << round;
    }
    second->setParentItem(host.item());
    ASSERT_TRUE(waitForShownSets(second, 2));
}

// The page may call the item before it has a window: the calls are kept
// and carried out once a window draws it.
TEST(PlayerStorms, CallsBeforeAnyWindow)
{
    const QVector<SourcePtr> sources = loadTwoSources();
    GLItem item;
    item.setSize(QSizeF(400, 300));
    item.setPaused(false);
    item.onVideoShow(true);
    item.startRender();
    item.drawer()->selectVideo_async(sources[0].get(), 0, false);
    item.drawer()->switchQualityTo(1);
    item.drawer()->setZoom(1.5f);
    item.drawer()->rotateBy(3.0f, 2.0f);
    item.setCurrentTime(1.0);
    item.setSeeking(true);
    item.setSeeking(false);
    item.initialize();
    item.notifyAboutRenderStep();
    item.mouseAt(10, 10);
    item.onWheel(QPointF(0, 120), 10, 10);
    item.stopRender();
    item.startRender();
    PageTimer page(&item);

    QQuickWindow window;
    window.resize(400, 300);
    item.setParentItem(window.contentItem());
    window.show();
    EXPECT_TRUE(waitForShownSets(&item, 5));
    EXPECT_EQ(item.drawer()->currentSource(), sources[0]);
    item.setParentItem(nullptr);
}

// A source that cannot be opened while its item or window goes away.
TEST(PlayerStorms, FailingSourceWhileTheItemGoes)
{
    zdtest::player::loadDualFisheyeSource(QStringLiteral("/nonexistent/clip.mp4"));
    SourcePtr bad = Config::instance()->sourceAt(0);
    for (int round = 0; round < 6; ++round) {
        auto host = std::make_unique<zdtest::player::PlayerHost>();
        ASSERT_TRUE(host->ok()) << host->errors().toStdString();
        startPlaying(host->item(), bad.get());
        QTest::qWait(round * 7);
        if (round % 2)
            delete host->item();
        host.reset();
        QCoreApplication::processEvents();
    }
    QThreadPool::globalInstance()->waitForDone();
}

// What the item reports from inside a frame reaches the page's handlers;
// a handler that takes the item out of its window, or deletes it, as a page
// giving up on a source would, is served without the frame hanging or
// running on in a dead item, on either render loop.
TEST(PlayerStorms, HandlerOfAnOpenFailureRemovesTheItem)
{
    zdtest::player::loadDualFisheyeSource(QStringLiteral("/nonexistent/clip.mp4"));
    SourcePtr bad = Config::instance()->sourceAt(0);
    for (const bool deleteIt : {false, true}) {
        zdtest::player::PlayerHost host;
        ASSERT_TRUE(host.ok()) << host.errors().toStdString();
        QPointer<GLItem> item = host.item();
        bool handled = false;
        // A handler connected as QML connects it: on the item's thread.
        QObject::connect(item, &GLItem::openInputError, host.view(), [&] {
            if (handled)
                return;
            handled = true;
            if (deleteIt)
                delete item.data();
            else
                item->setParentItem(nullptr);
        });
        startPlaying(item, bad.get());
        ASSERT_TRUE(zdtest::waitFor([&] { return handled; }, 15000));
        const int frames = host.frames();
        EXPECT_TRUE(zdtest::waitFor(
            [&] {
                host.view()->update();
                return host.frames() >= frames + 2;
            },
            5000))
            << "the window draws on";
        if (item) {
            // Put back, it shows its failure again.
            const bool before = handled;
            item->setParentItem(host.view()->contentItem());
            EXPECT_TRUE(host.waitFrames(1));
            EXPECT_EQ(handled, before);
            delete item.data();
        }
    }
}

// An item outlives the window it plays in (its window is closed and
// deleted while it draws) and plays on in another one, leaving no GL object
// behind.
TEST(PlayerStorms, ItemOutlivesItsWindow)
{
    const QVector<SourcePtr> sources = loadTwoSources();
    zdtest::player::PlayerHost host;
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    for (int round = 0; round < 3; ++round) {
        zdtest::render::LogCapture log;
        GLItem item;
        PageTimer page(&item);
        item.setSize(QSizeF(400, 300));
        auto window = std::make_unique<QQuickWindow>();
        window->resize(400, 300);
        item.setParentItem(window->contentItem());
        window->show();
        startPlaying(&item, sources[round % 2].get());
        ASSERT_TRUE(waitForShownSets(&item, 3)) << "round " << round;
        window.reset();
        EXPECT_EQ(item.window(), nullptr);
        item.setParentItem(host.view()->contentItem());
        EXPECT_TRUE(waitForShownSets(&item, 5)) << "round " << round;
        item.setParentItem(nullptr);
        ASSERT_TRUE(zdtest::waitFor(
            [&] {
                host.view()->update();
                return host.waitFrames(1, 100);
            },
            5000));
        EXPECT_FALSE(log.contains("not deleted")) << log.messages().join('\n').toStdString();
    }
}
