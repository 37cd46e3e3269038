import QtQuick 2.15
import QtTest 1.15
import CppImport 1.0

// The demo of scripts/run.sh as its accounts see it: the demo account's two
// cameras with the served thumbnails, its recorded camera playing the served
// recording, a served public demo playing, and the guest account seeing none
// of the demo account's cameras.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    property var player: main ? main.glitem1 : null

    SignalSpy { id: cloudAnswers; target: cloud_api_manager; signalName: "methodAnswered" }
    SignalSpy { id: polls; target: zd_profile_manager; signalName: "cameraListUpdated" }

    TestCase {
        id: tc
        name: "DemoSeed"
        when: windowShown

        function call(method, data) {
            var before = cloudAnswers.count
            cloud_api_manager.callMethod(method, data)
            tryVerify(function () {
                for (var i = before; i < cloudAnswers.count; ++i)
                    if (cloudAnswers.signalArguments[i][0] === method)
                        return true
                return false
            }, 20000)
            for (var j = cloudAnswers.count - 1; j >= before; --j)
                if (cloudAnswers.signalArguments[j][0] === method)
                    return cloudAnswers.signalArguments[j][1]
            return null
        }

        function screen() {
            var page = main.stackViewRoot.currentItem
            verify(page && page.objectName === "CameraListScreen", "the camera list is the current page")
            return page
        }

        function signIn(login, password) {
            main.mainStackView.open("qrc:/qml/HowToScreen.qml")
            zd_profile_manager.setCloudLoginAndPassword(login, password)
            compare(call(CloudApiManager.M_GET_ACCESS_TOKEN, {}).result, CloudApiManager.M_SUCCESS)
            compare(call(CloudApiManager.M_GET_CAMERA_LIST, {}).result, CloudApiManager.M_SUCCESS)
            var before = polls.count
            main.mainStackView.open("qrc:/qml/CameraListScreen.qml")
            var page = screen()
            tryVerify(function () { return polls.count > before }, 20000, "the poll reports")
            tryCompare(main.stackViewRoot, "busy", false)
            return page
        }

        function tileOf(grid, id) {
            var items = grid.contentItem.children
            for (var i = 0; i < items.length; ++i) {
                var cell = items[i]
                for (var j = 0; j < cell.children.length; ++j) {
                    var t = cell.children[j]
                    if (t.camera !== undefined && t.camera.id === id && t.camera.add_button !== true)
                        return t
                }
            }
            return null
        }

        function child(item, name) {
            var found = findChild(item, name)
            verify(found, "no child " + name)
            return found
        }

        function noWarnings() {
            var warnings = player_test.takeQmlWarnings()
            compare(warnings.length, 0, warnings.join("\n"))
        }

        function initTestCase() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            verify(player_test.loadDemoSeed())
            main = component.createObject(testRoot)
            verify(main)
        }

        function cleanupTestCase() {
            main.destroy()
            main = null
            wait(0)
            noWarnings()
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
            zd_profile_manager.logout()
            player_test.setAvailableFirmware("")
            wait(0)
        }

        function test_demo_account_plays_its_recording() {
            var page = signIn("demo@zelvo.test", "demo-password")
            var living = tileOf(page.ownGrid, 1001)
            var door = tileOf(page.ownGrid, 1002)
            verify(living, "Living room is listed")
            verify(door, "Front door is listed")
            compare(living.camera.title, "Living room")
            // The thumbnails come from the cloud's own media folder.
            tryCompare(living.thumbnail, "status", Image.Ready, 20000)
            verify(!living.thumbnail.noPreview)

            mouseClick(child(door, "openArea"))
            compare(player.state, "CameraSecurity")
            compare(player.videoUrl, player_test.cloudBase + "media/security.ts")
            // The recordings end just before now: the player keeps the
            // recording open, finds the camera's lens profile in it and
            // pictures arrive.
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 30000, "pictures arrive")
            compare(player.state, "CameraSecurity")
            noWarnings()
        }

        function test_public_demo_plays() {
            main.basicScreen.header.tabAction(2)
            tryCompare(main.basicScreen, "currentScreenName", "DemoListScreen")
            var page = main.stackViewRoot.currentItem
            tryCompare(main.screenIndicator, "message", "", 20000)
            tryCompare(main.stackViewRoot, "busy", false)
            var index = -1
            for (var i = 0; i < page.publicCamList.length; ++i)
                if (page.publicCamList[i].video_url === player_test.cloudBase + "media/public-harbour.mp4")
                    index = i
            verify(index >= 0, "the served demo is listed")
            page.grid.positionViewAtIndex(index, GridView.Contain)
            wait(0)
            var tile = findChild(page.grid.itemAtIndex(index), "demoTile")
            verify(tile)
            compare(child(tile, "titleText").text, "Harbour")
            tryCompare(child(tile, "thumbnail"), "status", Image.Ready, 20000)

            mouseClick(child(tile, "playArea"))
            compare(player.state, "Demo")
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 30000, "the demo shows")
            compare(player.state, "Demo")
            noWarnings()
        }

        // The guest's camera runs the firmware the demo's cloud offers
        // (its package shelf): no update mark leads to an update this
        // account could not take.
        function test_guest_sees_none_of_the_demo_cameras() {
            player_test.setAvailableFirmware("1.0.12")
            var page = signIn("guest@zelvo.test", "guest-password")
            var guest = tileOf(page.ownGrid, 3001)
            verify(guest, "the guest's own camera is listed")
            compare(tileOf(page.ownGrid, 1001), null)
            compare(tileOf(page.ownGrid, 1002), null)
            verify(!guest.fotaMarkShown, "no update mark on \"Guest hall\"")
            verify(!child(guest, "fotaMark").visible)
            noWarnings()
        }
    }
}
