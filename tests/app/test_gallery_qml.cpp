// What the gallery screens will bind to, exercised from QML the way they do:
// the enums through the uncreatable type, property writes, the list signal
// with its element keys, and the calls by "_index".

#include "GalleryFixture.h"
#include "app/GalleryManager.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <gtest/gtest.h>

using namespace zdtest;

TEST(GalleryQml, ScreensReachTheManagerThroughItsPropertiesSignalsAndCalls)
{
    QTemporaryDir dir;
    AccountFolders account;
    account.video = dir.path() + "/Movies";
    account.snapshots = dir.path() + "/Pictures";
    account.videoPreview = account.video + "/screenshots";
    account.photoPreview = account.snapshots + "/screenshots";
    account.login = "alice";
    for (const char *name : {"b.ts", "a.mp4"})
        ASSERT_TRUE(writeFile(account.video + "/alice/" + name, "x"));
    ASSERT_TRUE(writeFile(account.snapshots + "/alice/c.jpg", "x"));
    GalleryManager manager([account] { return account; });

    qmlRegisterUncreatableType<GalleryManager>("CppImport", 1, 0, "GalleryManager", "NOT MAY CREATE");
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("gallery_manager", &manager);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQml 2.15
        import CppImport 1.0
        QtObject {
            property var names: []
            property var firstKeys: []
            property int lists: 0
            property var connections: Connections {
                target: gallery_manager
                function onGalleryListRecieved(videosList) {
                    var n = [];
                    for (var i = 0; i < videosList.length; ++i)
                        n.push(videosList[i].filename + "#" + videosList[i]._index);
                    names = n;
                    firstKeys = Object.keys(videosList[0]).sort();
                    lists += 1;
                }
            }
            function byName() { gallery_manager.currentSortType = GalleryManager.SORT_BY_NAME }
            function photos() { gallery_manager.currentScreenIndex = GalleryManager.PHOTO_ELEMENTS }
            function sortIsName() { return gallery_manager.currentSortType === GalleryManager.SORT_BY_NAME }
            function openSecond() { gallery_manager.setCurrentVideo(1); return gallery_manager.getCurrentFileName() }
        })",
                      QUrl("qrc:/GalleryQmlTest.qml"));
    std::unique_ptr<QObject> page(component.create());
    ASSERT_TRUE(page) << component.errorString().toStdString();

    manager.getList();
    ASSERT_TRUE(waitFor([&] { return page->property("lists").toInt() == 1; }));
    manager.waitForTasks();
    QMetaObject::invokeMethod(page.get(), "byName");
    EXPECT_EQ(page->property("lists").toInt(), 2);
    QVariant isName;
    QMetaObject::invokeMethod(page.get(), "sortIsName", Q_RETURN_ARG(QVariant, isName));
    EXPECT_TRUE(isName.toBool());
    EXPECT_EQ(page->property("names").toStringList(), (QStringList{"a.mp4#0", "b.ts#1", "c.jpg#2"}));
    EXPECT_EQ(page->property("firstKeys").toStringList(),
              (QStringList{"_index", "date", "filename", "isTS", "pathToFile", "preview", "size", "video"}));
    QVariant second;
    QMetaObject::invokeMethod(page.get(), "openSecond", Q_RETURN_ARG(QVariant, second));
    EXPECT_EQ(second.toString(), "b.ts");

    QMetaObject::invokeMethod(page.get(), "photos");
    ASSERT_TRUE(waitFor([&] { return page->property("lists").toInt() == 3; }));
    EXPECT_EQ(page->property("names").toStringList(), QStringList{"c.jpg#0"});
    EXPECT_EQ(manager.currentScreenIndex(), GalleryManager::PHOTO_ELEMENTS);
}
