import QtQuick 2.15
import QtTest 1.15
import CppImport 1.0

// "Demos" in the real root window: the public list comes from the simulated
// cloud through the real cloud client and registry; a demo whose address is
// a local clip really plays on the player page.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    property var player: main ? main.glitem1 : null
    readonly property string shownText: main && main.messageShower.item ? main.messageShower.item.message : ""

    TestCase {
        id: tc
        name: "DemoList"
        when: windowShown

        readonly property string localTitle: "<i>Local</i> clip of a sphere turning slowly over the harbour at noon"
        readonly property string clip: player_test.mediaDir + "/equirect.mp4"
        readonly property var seedThumbs: ["https://media.zelvo.example/public/1.jpg",
                                           "https://media.zelvo.example/public/2.jpg"]

        function screen() {
            var page = main.stackViewRoot.currentItem
            verify(page && page.objectName.indexOf("DemoListScreen") === 0, "a demo list is the current page")
            return page
        }
        // The tile of a list entry, scrolled into view.
        function tileAt(index) {
            var grid = screen().grid
            grid.positionViewAtIndex(index, GridView.Contain)
            wait(0)
            var cell = grid.itemAtIndex(index)
            return cell ? findChild(cell, "demoTile") : null
        }
        // As the frame's "Demos" tab does: the screen, the notice, the call.
        function openDemos() {
            main.basicScreen.header.tabAction(2)
            tryCompare(main.basicScreen, "currentScreenName", "DemoListScreen")
            var page = screen()
            // Two demos of the cloud's own seed and ours.
            tryCompare(main.screenIndicator, "message", "", 20000)
            compare(page.publicCamList.length, 3)
            // A slide still running takes no clicks.
            tryCompare(main.stackViewRoot, "busy", false)
            return page
        }

        function initTestCase() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            verify(player_test.loadCloudSeed(JSON.stringify({ "public_cameras": [
                { "id": 51, "title": localTitle, "video_url": clip } ] })))
            // The cloud seed's own demos have their pictures in the cache
            // already: nothing is fetched from off this machine.
            var picture = player_test.tempPath + "/demo.jpg"
            player_test.run("ffmpeg", ["-v", "error", "-y", "-i", clip, "-frames:v", "1", "-s", "160x80", picture])
            for (var i = 0; i < seedThumbs.length; ++i)
                verify(player_test.copyFile(picture, player_test.thumbnailCachePath(-1, seedThumbs[i])))
            main = component.createObject(testRoot)
            verify(main)
        }

        function cleanupTestCase() {
            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }

        function cleanup() {
            if (player.state !== "Closed" && !player.needClosePlayerScreen)
                player.closePage(true)
            player.needClosePlayerScreen = false
            player.state = "Closed"
            player.enabled = false
            main.loaderPlayerScreen.source = ""
            main.messageShower.source = ""
            main.screenIndicator.message = ""
            cloud_api_manager.eventAccepted = false
            player_test.clearCloudFaults()
            wait(0)
        }

        function test_demo_plays() {
            var page = openDemos()
            compare(page.grid.cellWidth, 291)
            compare(page.grid.cellHeight, 272)
            compare(page.widthColumn, Math.floor(page.width / 291))
            compare(page.grid.width, page.widthColumn * 291)
            var tile = tileAt(2)
            verify(tile)
            compare([tile.width, tile.height], [275, 242])
            var title = findChild(tile, "titleText")
            compare(title.text, localTitle)
            compare(title.textFormat, Text.PlainText)
            compare(title.elide, Text.ElideRight)
            verify(findChild(tile, "videoIcon").visible)
            compare(findChild(tile, "thumbnail").height, 188)
            // Without a picture address the drawn stand-in shows; with a
            // cached one, the picture.
            verify(findChild(tile, "thumbnail").noPreview)
            var first = findChild(tileAt(0), "thumbnail")
            tryCompare(first, "status", Image.Ready, 10000)
            verify(!findChild(first, "noPreview").visible)

            mouseClick(findChild(tile, "playArea"))
            compare(player.state, "Demo")
            compare(player.currentVideoName, localTitle)
            compare(player.videoUrl, clip)
            compare(player.currentVideoDemo, 2)
            compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
            // It really plays: the first picture is painted.
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 30000, "the demo shows")
            compare(player.state, "Demo")
            compare(testRoot.shownText, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A list higher than the screen scrolls, its bar inside the window
        // however little room the columns leave beside them.
        function test_long_list_scrolls() {
            var page = openDemos()
            var many = []
            for (var i = 0; i < 40; ++i)
                many.push({ "title": "Demo " + i, "thumb_url": "", "video_url": clip })
            many[0].title = "Two\nlines"
            page.publicCamList = many
            // The cloud's line break keeps the title to its one line.
            var title = findChild(tileAt(0), "titleText")
            compare(title.text, "Two lines")
            compare(title.lineCount, 1)
            var bar = findChild(page, "scrollBar")
            var width = main.width
            var widths = [page.width, 600, 300]
            for (var j = 0; j < widths.length; ++j) {
                main.width = widths[j] + (width - page.width)
                wait(0)
                verify(page.grid.interactive)
                verify(bar.visible)
                verify(bar.x + bar.width <= page.width, "bar at " + bar.x + " of " + page.width)
            }
            main.width = width
            page.grid.positionViewAtEnd()
            verify(page.grid.contentY > 0)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_refused_list_data() {
            return [
                // The cloud's words as written, never as markup.
                { tag: "refused by the cloud", status: 404, message: "<b>No</b> demos here" },
                { tag: "out of time", answer: CloudApiManager.M_TIMEOUT_ERROR, message: "Please check your Internet connection" },
                // Another screen took the answer: it is not shown again.
                { tag: "taken already", answer: CloudApiManager.M_ERROR, message: "Taken", accepted: true },
            ]
        }

        // The cloud's words in a message box, the notice gone; the list kept.
        function test_refused_list(row) {
            openDemos()
            if (row.status) {
                player_test.addCloudFault("/api/demos", row.status, row.message)
                main.basicScreen.header.tabAction(2)
                compare(main.screenIndicator.message, "Load demo list...")
            } else {
                main.screenIndicator.message = "Load demo list..."
                cloud_api_manager.eventAccepted = row.accepted === true
                cloud_api_manager.methodAnswered(CloudApiManager.M_GET_PUBLIC_CAMERA_LIST,
                                                 { "result": row.answer, "message": row.message })
            }
            if (row.accepted) {
                wait(100)
                compare(testRoot.shownText, "")
                compare(main.screenIndicator.message, "Load demo list...")
                return
            }
            tryCompare(testRoot, "shownText", row.message, 20000)
            compare(findChild(main.messageShower.item, "messageText").textFormat, Text.PlainText)
            verify(cloud_api_manager.eventAccepted, "the answer is marked as taken")
            compare(main.screenIndicator.message, "")
            compare(screen().publicCamList.length, 3)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_escape_data() {
            return [
                { tag: "from the tab", name: "DemoListScreen", after: "DemoListScreen" },
                { tag: "before sign-in", name: "DemoListScreenPublic", after: "LoginScreen" },
            ]
        }

        // Escape is the screen's own; only the public one goes back.
        function test_escape(row) {
            main.mainStackView.next("qrc:/qml/DemoListScreen.qml", { objectName: row.name })
            tryCompare(main.basicScreen, "currentScreenName", row.name)
            tryVerify(function () { return main.stackViewRoot.currentItem.activeFocus })
            keyClick(Qt.Key_Escape)
            tryCompare(main.basicScreen, "currentScreenName", row.after)
            wait(300)
            compare(main.basicScreen.currentScreenName, row.after)
            compare(player.state, "Closed")
        }
    }
}
