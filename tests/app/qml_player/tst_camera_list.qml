import QtQuick 2.15
import QtTest 1.15
import CppImport 1.0

// "My Zelvo" in the real root window, fed by the real registry from the
// simulated cloud (accounts of its own, signed in through the cloud client),
// playing through the real camera front talking to a simulated camera.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    property var player: main ? main.glitem1 : null
    readonly property string shownText: main && main.messageShower.item ? main.messageShower.item.message : ""

    SignalSpy { id: cloudAnswers; target: cloud_api_manager; signalName: "methodAnswered" }
    SignalSpy { id: newVersion; signalName: "newVersionAvaible" }
    SignalSpy { id: polls; target: zd_profile_manager; signalName: "cameraListUpdated" }
    SignalSpy { id: camAnswers; target: cam_manager; signalName: "methodAnswered" }
    // Every text the busy notice showed.
    property var notices: []
    Connections {
        target: main ? main.screenIndicator : null
        function onMessageChanged() { notices.push(main.screenIndicator.message) }
    }

    TestCase {
        id: tc
        name: "CameraList"
        when: windowShown

        // The thumbnail address of the camera whose picture is cached.
        readonly property string thumbAddress: "http://127.0.0.1:9/thumbs/3201.jpg"
        readonly property string longTitle: "<b>Hall</b> & the very long name of the camera by the stairs, left"

        // ---- the cloud ----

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

        function seed() {
            function cam(id, owner, title, mode, extra) {
                var c = { "id": id, "owner": owner, "title": title, "mode": mode, "serial": "ZS" + id,
                          "ip": "127.0.0.1", "access_code": "qubex", "network": "Home", "timezone": "UTC",
                          "firmware": "ZELVO-R1.0.5", "fota_state": 0, "storage": 0 }
                for (var k in extra)
                    c[k] = extra[k]
                return c
            }
            return {
                "accounts": [
                    { "email": "list-empty@zelvo.test", "password": "pw-empty" },
                    { "email": "list-solo@zelvo.test", "password": "pw-solo" },
                    { "email": "list-many@zelvo.test", "password": "pw-many" },
                    { "email": "list-guest@zelvo.test", "password": "pw-guest" },
                    { "email": "list-remove@zelvo.test", "password": "pw-remove" },
                    { "email": "list-grow@zelvo.test", "password": "pw-grow" }
                ],
                "cameras": [
                    cam(3101, "list-solo@zelvo.test", "Solo", 1, { "video_url": "http://127.0.0.1:9/cloud/3101.m3u8" }),
                    cam(3201, "list-many@zelvo.test", longTitle, 2, {
                        "fota_state": 1, "storage": 60, "thumb_url": thumbAddress,
                        "shared_with": [{ "email": "list-guest@zelvo.test", "name": "Guest",
                                          "permissions": ["record_video"] }] }),
                    cam(3202, "list-many@zelvo.test", "Garden", 1, {
                        "fota_state": 3, "storage": 40, "available": false,
                        "video_url": "http://127.0.0.1:9/cloud/3202.m3u8" }),
                    cam(3203, "list-many@zelvo.test", "Porch", 2, { "fota_state": 0 }),
                    cam(3301, "friend@zelvo.test", "Shop", 2, {
                        "shared_with": [{ "email": "list-many@zelvo.test", "name": "Many" },
                                        { "email": "list-guest@zelvo.test", "name": "Guest" }] }),
                    cam(3401, "friend@zelvo.test", "Attic", 2, {
                        "shared_with": [{ "email": "list-remove@zelvo.test", "name": "Remove" }] }),
                    cam(3402, "list-remove@zelvo.test", "Cellar", 2, {}),
                    cam(3501, "list-grow@zelvo.test", "Loft", 2, {}),
                    cam(3502, "list-grow@zelvo.test", "Yard", 1, {})
                ]
            }
        }

        // ---- the screen ----

        function screen() {
            var page = main.stackViewRoot.currentItem
            verify(page && page.objectName === "CameraListScreen", "the camera list is the current page")
            return page
        }

        // Signs the registry in as `login` with the camera list away (its
        // poll stopped), then opens the camera list on the fresh lists and
        // waits for the poll that its opening starts.
        function signIn(login, password) {
            main.mainStackView.open("qrc:/qml/HowToScreen.qml")
            zd_profile_manager.setCloudLoginAndPassword(login, password)
            compare(call(CloudApiManager.M_GET_ACCESS_TOKEN, {}).result, CloudApiManager.M_SUCCESS)
            compare(call(CloudApiManager.M_GET_CAMERA_LIST, {}).result, CloudApiManager.M_SUCCESS)
            var before = polls.count
            main.mainStackView.open("qrc:/qml/CameraListScreen.qml")
            var page = screen()
            tryVerify(function () { return polls.count > before }, 20000, "the poll reports")
            // A slide still running takes no clicks.
            tryCompare(main.stackViewRoot, "busy", false)
            return page
        }

        // Scrolls the list so that the item is in the window.
        function reveal(item) {
            var flick = screen().flickable
            var top = item.mapToItem(flick.contentItem, 0, 0).y
            if (top + item.height > flick.contentY + flick.height || top < flick.contentY)
                flick.contentY = Math.max(0, Math.min(top, flick.contentHeight - flick.height))
            wait(0)
        }

        // The tile of a camera in one of the grids (null without one).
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
        function addTileOf(grid) {
            var items = grid.contentItem.children
            for (var i = 0; i < items.length; ++i)
                for (var j = 0; j < items[i].children.length; ++j)
                    if (items[i].children[j].addButton === true)
                        return items[i].children[j]
            return null
        }
        function child(item, name) {
            var found = findChild(item, name)
            verify(found, "no " + name)
            return found
        }
        function shownMessage() { return main.messageShower.item ? main.messageShower.item.message : "" }

        // The tile menu opened at a tile, as rows of name.
        function openMenu(tile) {
            reveal(tile)
            mouseClick(tile.menuButton)
            var menu = screen().tileMenu
            verify(menu.visible)
            var names = []
            for (var i = 0; i < menu.currentModel.count; ++i)
                names.push(menu.currentModel.get(i).name)
            return names
        }
        function choose(name) {
            var menu = screen().tileMenu
            for (var i = 0; i < menu.currentModel.count; ++i)
                if (menu.currentModel.get(i).name === name) {
                    menu.buttonClicked(name)
                    return
                }
            fail("no menu row " + name)
        }

        function initTestCase() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            verify(player_test.loadCloudSeed(JSON.stringify(seed())))
            main = component.createObject(testRoot)
            verify(main)
            newVersion.target = main
        }

        function cleanupTestCase() {
            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }

        function init() {
            settings_manager.setValue("updateAnsweredVersion", "")
            newVersion.clear()
            camAnswers.clear()
            notices = []
            player_test.clearCloudRequests()
            player_test.takeLines()
        }

        // Every test leaves the window as it found it.
        function cleanup() {
            if (player.state !== "Closed" && !player.needClosePlayerScreen)
                player.closePage(true)
            player.needClosePlayerScreen = false
            player.state = "Closed"
            player.enabled = false
            main.loaderPlayerScreen.source = ""
            main.loaderSettingsScreen.source = ""
            main.areYouSureScreen.cancel()
            main.messageShower.source = ""
            main.screenIndicator.message = ""
            main.basicScreen.header.updatePopup.visible = false
            cam_manager.eventAccepted = false
            // A camera a test could not show is not marked for the next.
            zd_profile_manager.setCameraReachable(3201, true)
            cloud_api_manager.eventAccepted = false
            player_test.setUsbSearchAnswers(true)
            player_test.setNewVersionAvailable(false)
            player_test.setAvailableFirmware("")
            player_test.clearCloudFaults()
            player_test.stopFreezableCamera()
            // The cloud client takes one call at a time and drops a call made
            // while another is in flight: a screen's call the test did not
            // wait for (a settings screen asking for its camera's status) would
            // take the next test's first call with it. Ended here, before the
            // next call, as both go to the client's thread in order.
            cloud_api_manager.cancelMethod()
            wait(0)
        }

        // ---- layouts ----

        function test_layout_data() {
            return [
                // Nothing at all: only the way to add a camera.
                { tag: "no camera", login: "list-empty@zelvo.test", password: "pw-empty", state: "showAddZelvo",
                  own: 0, shared: 0 },
                // One camera alone: one big cell, the button 50 px under it.
                { tag: "one own camera", login: "list-solo@zelvo.test", password: "pw-solo", state: "hasOwnCameras",
                  own: 1, shared: 0, cell: [420, 380], tile: [400, 360], thumb: 306, bigAdd: true, scrolls: false },
                // Several: normal cells, the add entry last in the own grid.
                { tag: "own and shared cameras", login: "list-many@zelvo.test", password: "pw-many",
                  state: "hasOwnCameras", own: 4, shared: 1, cell: [291, 272], tile: [275, 242], thumb: 188,
                  addEntry: true, scrolls: true },
                // Only shared ones: a low own row holding only the add entry.
                { tag: "only shared cameras", login: "list-guest@zelvo.test", password: "pw-guest",
                  state: "hasOwnCameras", own: 1, shared: 2, cell: [291, 150], addEntry: true, scrolls: false },
            ]
        }

        function test_layout(row) {
            var page = signIn(row.login, row.password)
            compare(page.state, row.state)
            compare(page.camList.length, row.own)
            compare(page.sharedCamList.length, row.shared)
            compare(page.widthColumn, Math.floor(page.width / 291))
            if (row.state === "showAddZelvo") {
                verify(page.addZelvoButton.visible)
                verify(page.zelvoImage.visible)
                compare(page.addZelvoButton.y, 50)
                compare(page.zelvoImage.y - (page.addZelvoButton.y + page.addZelvoButton.height), 50)
                verify(!page.flickable.visible, "no grids")
                // The button leads to adding a camera.
                mouseClick(page.addZelvoButton)
                tryCompare(main.basicScreen, "currentScreenName", "FindCameraScreen")
                return
            }
            verify(!page.addZelvoButton.visible && !page.zelvoImage.visible)
            compare([page.ownGrid.cellWidth, page.ownGrid.cellHeight], row.cell)
            compare(page.ownGrid.count, row.own)
            compare(page.sharedHeader.visible, row.shared > 0)
            if (row.shared > 0)
                compare(page.sharedHeader.height, 44)
            compare(page.sharedGrid.count, row.shared)
            // Only content higher than the screen scrolls.
            compare(page.flickable.contentHeight > page.flickable.height, row.scrolls)
            compare(page.flickable.interactive, row.scrolls)
            compare(page.bigAddButton.visible, row.bigAdd === true)
            if (row.bigAdd) {
                var gridBottom = page.ownGrid.mapToItem(page, 0, page.ownGrid.height).y
                compare(page.bigAddButton.mapToItem(page, 0, 0).y - gridBottom, 50)
            }
            var add = addTileOf(page.ownGrid)
            compare(add !== null, row.addEntry === true)
            if (add) {
                verify(add.addZelvoButton.visible)
                verify(!add.thumbnail.visible && !add.menuButton.visible)
                compare(page.camList[page.camList.length - 1].add_button, true)
            }
            if (row.tile) {
                var first = tileOf(page.ownGrid, page.camList[0].id)
                verify(first)
                compare([first.width, first.height], row.tile)
                compare(first.thumbnail.height, row.thumb)
            }
            compare(player_test.takeQmlWarnings(), [])
            // Either add button leads to adding a camera.
            mouseClick(add ? add.addZelvoButton : page.bigAddButton)
            tryCompare(main.basicScreen, "currentScreenName", "FindCameraScreen")
        }

        // ---- tiles ----

        function test_tiles() {
            var page = signIn("list-many@zelvo.test", "pw-many")
            var hall = tileOf(page.ownGrid, 3201)
            var garden = tileOf(page.ownGrid, 3202)
            var porch = tileOf(page.ownGrid, 3203)
            var shop = tileOf(page.sharedGrid, 3301)
            verify(hall && garden && porch && shop)

            // Mode: "Home" orange, "Away" blue; cloud hours with "h".
            compare(child(hall, "modeText").text, "Home")
            verify(Qt.colorEqual(child(hall, "modeText").color, "#f48e34"))
            compare(child(garden, "modeText").text, "Away")
            verify(Qt.colorEqual(child(garden, "modeText").color, "#4a90e2"))
            compare(child(hall, "hoursText").text, "60h")
            compare(child(garden, "hoursText").text, "40h")

            // On-line marks; "Shared" only on an own camera shared with someone.
            verify(child(hall, "onlineMark").online)
            verify(!child(garden, "onlineMark").online)
            verify(child(hall, "sharedBadge").visible)
            verify(!child(garden, "sharedBadge").visible)

            // The owner's title as written, never as markup, elided in the middle.
            var title = hall.titleText
            compare(title.text, longTitle)
            compare(title.textFormat, Text.PlainText)
            compare(title.elide, Text.ElideMiddle)
            verify(title.truncated)
            compare(hall.state, "normalCam")
            verify(title.y + title.height <= child(hall, "hoursText").mapToItem(hall, 0, 0).y + 1, "title above the hours")

            // Firmware marks: waiting steady, running blinking, none without news.
            compare(hall.fotaMark.visible, true)
            compare(hall.fotaMark.picture, "update_available")
            compare(hall.fotaMark.blinking, false)
            compare(garden.fotaMark.visible, true)
            compare(garden.fotaMark.picture, "update_running")
            compare(garden.fotaMark.blinking, true)
            tryVerify(function () { return garden.fotaMark.opacity < 0.9 }, 5000, "it blinks")
            compare(porch.fotaMark.visible, false)

            // A shared tile: title by the menu button, nothing of the owner's.
            compare(shop.state, "sharedCam")
            verify(!child(shop, "modeText").visible)
            verify(!child(shop, "hoursText").visible)
            verify(!shop.fotaMark.visible)
            verify(!child(shop, "sharedBadge").visible)
            verify(Math.abs((shop.titleText.y + shop.titleText.height / 2)
                            - (shop.menuButton.y + shop.menuButton.height / 2)) <= 1)

            // Menus: three rows on own tiles, only "Remove" on shared ones;
            // a click elsewhere closes the menu.
            compare(openMenu(hall), ["share", "usb", "settings"])
            mouseClick(page, 5, page.height - 5)
            verify(!page.tileMenu.visible)
            compare(openMenu(shop), ["remove"])
            page.itemClicked()
            verify(!page.tileMenu.visible)
            // Scrolling moves the tile away from its menu: the menu closes.
            page.flickable.contentY = 0
            openMenu(hall)
            mouseWheel(page, page.width / 2, page.height / 2, 0, -120)
            tryVerify(function () { return page.flickable.contentY > 0 }, 5000, "the list scrolls")
            verify(!page.tileMenu.visible)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_fota_marks_data() {
            return [
                { tag: "update available", state: 1, newer: false, shown: true, picture: "update_available", blinking: false },
                { tag: "downloading", state: 2, newer: false, shown: true, picture: "update_running", blinking: true },
                { tag: "ready to upgrade", state: 3, newer: false, shown: true, picture: "update_running", blinking: true },
                { tag: "upgrading", state: 4, newer: false, shown: true, picture: "update_running", blinking: true },
                { tag: "upgrade failed", state: 5, newer: false, shown: true, picture: "update_available", blinking: false },
                { tag: "newer firmware offered", state: 0, newer: true, shown: true, picture: "update_available", blinking: false },
                { tag: "nothing new", state: 0, newer: false, shown: false, blinking: false },
            ]
        }

        // The mark follows the registry's map of the camera.
        function test_fota_marks(row) {
            var page = signIn("list-many@zelvo.test", "pw-many")
            var tile = tileOf(page.ownGrid, 3203)
            var cam = JSON.parse(JSON.stringify(tile.camera))
            cam.fota_state = row.state
            cam.newFirmwareVersion = row.newer
            tile.camera = cam
            compare(tile.fotaMark.visible, row.shown)
            compare(tile.fotaMark.blinking, row.blinking)
            if (row.shown)
                compare(tile.fotaMark.picture, row.picture)
            if (!row.blinking) {
                wait(300)
                compare(tile.fotaMark.opacity, 1)
            }
        }

        // Entries that lack keys are drawn with empty texts, without a word
        // in the log.
        function test_incomplete_entries() {
            var page = signIn("list-many@zelvo.test", "pw-many")
            var tile = tileOf(page.ownGrid, 3203)
            var entries = [{}, { "id": 7, "title": null, "mode": 9, "fota_state": 2 }, { "add_button": false, "cam_storage": 5 }]
            for (var i = 0; i < entries.length; ++i) {
                tile.camera = entries[i]
                wait(0)
                verify(!tile.addButton)
                compare(child(tile, "modeText").text, "Home")
            }
            compare(tile.titleText.text, "")
            compare(child(tile, "hoursText").text, "5h")
            // A title that breaks lines keeps to its one line.
            var titles = [[null, ""], ["Front\ndoor", "Front door"], ["Back\r\n\u2028yard", "Back yard"]]
            for (var t = 0; t < titles.length; ++t) {
                tile.camera = { "id": 7, "title": titles[t][0], "mode": 2 }
                compare(tile.titleText.text, titles[t][1])
                compare(tile.titleText.lineCount, 1)
            }
            page.openSettings({ "id": 7 }, true)
            compare(main.loaderSettingsScreen.item.phoneId, "")
            compare(main.loaderSettingsScreen.item.isAvailable, false)
            compare(player_test.takeQmlWarnings(), [])
        }

        // The registry marks an own camera whose firmware is older than the
        // one on offer: an update that waits, not one that runs.
        function test_newer_firmware_from_registry() {
            player_test.setAvailableFirmware("1.0.6")
            var page = signIn("list-many@zelvo.test", "pw-many")
            var porch = tileOf(page.ownGrid, 3203)
            compare(porch.camera.newFirmwareVersion, true)
            verify(porch.fotaMark.visible)
            compare(porch.fotaMark.picture, "update_available")
            compare(porch.fotaMark.blinking, false)
        }

        // A cached thumbnail is shown in place of the drawn stand-in.
        function test_cached_thumbnail() {
            var work = player_test.tempPath + "/thumb.jpg"
            player_test.run("ffmpeg", ["-v", "error", "-y", "-i", player_test.mediaDir + "/equirect.mp4",
                                       "-frames:v", "1", "-s", "160x120", work])
            verify(player_test.copyFile(work, player_test.thumbnailCachePath(3201, thumbAddress)))
            var page = signIn("list-many@zelvo.test", "pw-many")
            var hall = tileOf(page.ownGrid, 3201)
            tryCompare(hall.thumbnail, "status", Image.Ready, 10000)
            verify(!hall.thumbnail.noPreview)
            verify(!child(hall.thumbnail, "noPreview").visible)
            // Without an address the stand-in stays.
            var porch = tileOf(page.ownGrid, 3203)
            verify(porch.thumbnail.noPreview)
            verify(child(porch.thumbnail, "noPreview").visible)
            compare(player_test.takeQmlWarnings(), [])
        }

        // ---- opening a camera ----

        // Away: the cloud recording on the player, no camera call.
        function test_security_camera_opens_recording() {
            var page = signIn("list-solo@zelvo.test", "pw-solo")
            var solo = tileOf(page.ownGrid, 3101)
            var before = player_test.cameraCalls().length
            mouseClick(child(solo, "openArea"))
            compare(player.state, "CameraSecurity")
            compare(player.videoUrl, "http://127.0.0.1:9/cloud/3101.m3u8")
            compare(player.cameraData, { "id": 3101 })
            compare(player.currentVideoName, "Solo")
            compare(player.settingsData.idCamera, 3101)
            compare(player.settingsData.phoneId, "ZS3101")
            compare(player.settingsData.event, false)
            compare(player.sharedData.is_shared, false)
            compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
            compare(player_test.cameraCalls().length, before)
        }

        // A click anywhere on a camera's tile opens the camera; only the
        // firmware mark and the menu button, which lie on it, do their own.
        function test_every_spot_of_a_tile_answers_data() {
            return [
                { tag: "picture", spot: "thumbnail", opens: true },
                { tag: "name", spot: "titleText", opens: true },
                { tag: "cloud hours", spot: "hoursText", opens: true },
                { tag: "mode", spot: "modeText", opens: true },
                { tag: "bottom row beside the marks", spot: "", opens: true },
                { tag: "menu button", spot: "menuButton", opens: false, menu: true },
                { tag: "firmware mark", spot: "fotaMark", opens: false, settings: true },
            ]
        }

        function test_every_spot_of_a_tile_answers(row) {
            var page = signIn("list-many@zelvo.test", "pw-many")
            var garden = tileOf(page.ownGrid, 3202)
            reveal(garden)
            if (row.spot !== "") {
                mouseClick(child(garden, row.spot))
            } else {
                var mark = child(garden, "fotaMark")
                verify(mark.visible)
                mouseClick(garden, mark.x - 6, mark.y + mark.height / 2)
            }
            compare(player.state, row.opens ? "CameraSecurity" : "Closed")
            compare(String(main.loaderPlayerScreen.source), row.opens ? "qrc:/qml/PlayerScreen.qml" : "")
            compare(player_test.takeLogged("[CameraList]: opening camera 3202"), row.opens ? 1 : 0)
            compare(page.tileMenu.visible, row.menu === true)
            compare(String(main.loaderSettingsScreen.source) !== "", row.settings === true)
        }

        // Home: the camera's own live stream, else the cloud's fallback.
        function test_event_camera_data() {
            return [
                { tag: "camera plays", fault: "", media: true },
                // Enter while the request runs leaves the screen alone.
                { tag: "camera silent", fault: "hang", media: false, enter: true },
                { tag: "camera refuses", fault: "refuse", media: false },
            ]
        }

        function test_event_camera(row) {
            verify(player_test.startCamera(row.fault, row.media) > 0)
            var page = signIn("list-many@zelvo.test", "pw-many")
            player_test.clearCloudRequests()
            var hall = tileOf(page.ownGrid, 3201)
            mouseClick(child(hall, "openArea"))
            verify(notices.indexOf("Requesting video url...") >= 0, JSON.stringify(notices))
            if (row.enter) {
                keyClick(Qt.Key_Return)
                compare(main.basicScreen.currentScreenName, "CameraListScreen")
            }
            compare(player.currentVideoName, longTitle)
            compare(player.cameraData, { "camIp": "127.0.0.1", "blePassword": "qubex", "networkName": "Home", "id": 3201 })
            tryVerify(function () { return camAnswers.count >= 1 }, 20000)
            verify(cam_manager.eventAccepted, "the screen took the answer")
            if (row.media) {
                compare(camAnswers.signalArguments[0][1].result, CamAlg.M_SUCCESS)
                compare(player.state, "CameraEvent")
                verify(player.videoUrl.indexOf("rtsp://127.0.0.1:") === 0, player.videoUrl)
                compare(main.screenIndicator.message, "")
                compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
                compare(player_test.cloudRequests("/api/users/me/cameras/3201/p2p"), [])
            } else {
                compare(player_test.takeLogged("Can't connect to Zelvo via tcp, try get p2p url. Cam id: 3201"), 1)
                tryVerify(function () { return player_test.cloudRequests("/api/users/me/cameras/3201/p2p").length === 1 },
                          20000, "the fallback asks the cloud")
                // The frame carries the fallback on: the cloud's address plays.
                tryCompare(player, "state", "CameraP2P", 20000)
                compare(player.videoUrl, "rtsp://127.0.0.1:8554/p2p")
            }
            compare(shownMessage(), "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A camera that dies while it is watched, opened again: no endless
        // "Loading" but, within the camera's bound, what failed, a retry and
        // the way back; the list shows the camera as unreachable, though the
        // cloud still says it is on line, until it is shown again. The retry
        // asks the camera again, as opening it from the list does: one that
        // came back plays, from whatever address it now streams at.
        function test_dead_camera_ends_with_a_message_and_a_retry_data() {
            return [
                { tag: "back on a new stream port", samePort: false, retryWhileDead: true },
                { tag: "back on its old stream port", samePort: true, retryWhileDead: false },
            ]
        }

        function test_dead_camera_ends_with_a_message_and_a_retry(row) {
            verify(player_test.startCamera("", true) > 0)
            var page = signIn("list-many@zelvo.test", "pw-many")
            function mark() { return child(tileOf(page.ownGrid, 3201), "onlineMark") }
            compare(mark().online, true)
            mouseClick(child(tileOf(page.ownGrid, 3201), "openArea"))
            tryCompare(player, "state", "CameraEvent", 20000)
            tryCompare(player, "playing", true, 30000)
            var firstUrl = player.videoUrl
            compare(firstUrl, player_test.cameraStreamUrl())
            var oldPort = Number(firstUrl.split(":")[2].split("/")[0])
            verify(oldPort > 0, firstUrl)

            player_test.stopCamera()
            // Its stream ends and the camera does not answer the reconnect.
            tryCompare(player, "state", "Closed", 30000)
            compare(shownText, "Failed to connect to Zelvo")
            main.messageShower.source = ""
            tryCompare(mark(), "unreachable", true)
            compare(mark().online, false)
            compare(child(mark(), "onlineText").text, "unreachable")

            // Opened again: the cloud's address is tried and given up.
            mouseClick(child(tileOf(page.ownGrid, 3201), "openArea"))
            tryCompare(player, "state", "CameraP2P", 20000)
            var panel = child(player, "openFailure")
            tryCompare(panel, "visible", true, 30000)
            compare(player.loading, false)
            compare(child(player, "openFailureText").text,
                    "The camera cannot be reached: its video did not start. Check that the camera is on and connected, then try again.")
            compare(shownText, "")
            if (row.retryWhileDead) {
                // Still off: the same road ends at the same message.
                notices = []
                mouseClick(child(player, "retryButton"))
                verify(!panel.visible)
                verify(notices.indexOf("Requesting video url...") >= 0, JSON.stringify(notices))
                tryCompare(player, "state", "CameraP2P", 30000)
                tryCompare(panel, "visible", true, 30000)
                compare(mark().unreachable, true)
            }

            // Back on: the retry asks it for its stream and plays it.
            verify(player_test.startCamera("", true, "", row.samePort ? oldPort : 0) > 0)
            notices = []
            mouseClick(child(player, "retryButton"))
            verify(!panel.visible)
            verify(notices.indexOf("Requesting video url...") >= 0, JSON.stringify(notices))
            tryCompare(player, "state", "CameraEvent", 20000)
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 30000, "the picture")
            verify(player_test.cameraCalls().indexOf("startLiveStream") >= 0, player_test.cameraCalls())
            compare(player.videoUrl, player_test.cameraStreamUrl())
            if (row.samePort)
                compare(player.videoUrl, firstUrl)
            else
                verify(player.videoUrl !== firstUrl, player.videoUrl)
            compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
            compare(main.screenIndicator.message, "")
            verify(!panel.visible)
            compare(shownText, "")
            tryCompare(mark(), "unreachable", false)
            compare(mark().online, true)
            compare(child(mark(), "onlineText").text, "online")

            mouseClick(child(main, "closeButton"))
            compare(player.state, "Closed")
            compare(screen(), page)
            compare(player_test.takeQmlWarnings(), [])
        }

        // A camera that never showed its picture leaves its stored view as
        // it was, a drag over its waiting page included; shown again, it
        // opens on that view, and the view the user then turns is stored.
        function test_failed_open_keeps_the_stored_view() {
            var name = "ZS3201"
            player_test.storeView(name, 2.5, 1.2, 1.1)
            verify(player_test.startCamera("", true) > 0)
            player_test.stopCamera()
            var page = signIn("list-many@zelvo.test", "pw-many")
            mouseClick(child(tileOf(page.ownGrid, 3201), "openArea"))
            tryCompare(player, "state", "CameraP2P", 20000)
            drag(player, 0.5, 0.3)
            var panel = child(player, "openFailure")
            tryCompare(panel, "visible", true, 30000)
            function near(view, phi, theta, zoom) {
                return Math.abs(view.phi - phi) < 1e-4 && Math.abs(view.theta - theta) < 1e-4
                        && Math.abs(view.zoom - zoom) < 1e-4
            }
            verify(near(player_test.storedView(name), 2.5, 1.2, 1.1), JSON.stringify(player_test.storedView(name)))

            verify(player_test.startCamera("", true) > 0)
            mouseClick(child(player, "retryButton"))
            tryCompare(player, "state", "CameraEvent", 20000)
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 30000, "the picture")
            tryVerify(function () { return near(player_test.viewState(player), 2.5, 1.2, 1.1) }, 10000,
                      "the stored view: " + JSON.stringify(player_test.viewState(player)))
            // A drag a try: the page may still be taking its stored view.
            tryVerify(function () {
                drag(player, 0.5, 0.3)
                return !near(player_test.viewState(player), 2.5, 1.2, 1.1)
            }, 10000, "the drag turned the view")
            // Its swing after the release ends.
            var left = null
            tryVerify(function () {
                var v = player_test.viewState(player)
                var still = left !== null && near(v, left.phi, left.theta, left.zoom)
                left = v
                return still
            }, 10000, "the view comes to rest")
            mouseClick(child(main, "closeButton"))
            compare(player.state, "Closed")
            var stored = player_test.storedView(name)
            verify(near(stored, left.phi, left.theta, left.zoom), JSON.stringify([stored, left]))
            compare(player_test.takeQmlWarnings(), [])
            player_test.stopCamera()
        }

        // Drags across the player from the middle by a share of its size.
        function drag(item, dx, dy) {
            var x = item.width / 2, y = item.height / 2
            mousePress(item, x, y)
            mouseMove(item, x + item.width * dx / 2, y + item.height * dy / 2, -1, Qt.LeftButton)
            mouseMove(item, x + item.width * dx, y + item.height * dy, -1, Qt.LeftButton)
            mouseRelease(item, x + item.width * dx, y + item.height * dy)
        }

        // A camera that freezes while it is watched: the page gives it up
        // with a message; once that is read, a click on the camera's tile
        // answers at once (what it waits for, a message or the page).
        function test_click_after_a_frozen_camera_answers() {
            verify(player_test.startFreezableCamera() > 0)
            var page = signIn("list-many@zelvo.test", "pw-many")
            mouseClick(child(tileOf(page.ownGrid, 3201), "openArea"))
            tryCompare(player, "state", "CameraEvent", 20000)
            tryCompare(player, "playing", true, 30000)
            verify(player_test.freezeCamera(true))
            tryCompare(testRoot, "shownText", "Failed to connect to Zelvo", 60000)
            mouseClick(child(main.messageShower.item, "okButton"))
            compare(shownText, "")
            notices = []
            mouseClick(child(tileOf(page.ownGrid, 3201), "openArea"))
            tryVerify(function () {
                return main.screenIndicator.message !== "" || shownText !== "" || player.state !== "Closed"
            }, 2000, "the click answered: " + JSON.stringify(notices))
            // The road the click took ends here, not in the next test: on
            // the page, playing or given up.
            verify(player_test.freezeCamera(false))
            tryVerify(function () {
                return player.state !== "Closed" && (player.playing || player.openFailure !== "")
            }, 40000, "the page")
            compare(player_test.takeQmlWarnings(), [])
        }

        // The remote view's second road: a camera that cannot be reached on
        // the network and has no P2P address in the cloud is watched through
        // a port mapping on this computer's router (the simulated gateway)
        // and the player's relay, which takes only the camera's address.
        function test_remote_view_through_port_mapping() {
            verify(player_test.startCamera("refuse", false) > 0)
            var page = signIn("list-many@zelvo.test", "pw-many")
            verify(player_test.startGateway(main.basicScreen.header.mapperP2P))
            player_test.clearCloudRequests()
            player_test.addCloudFault("/api/users/me/cameras/3201/p2p", 404, "No P2P address")
            mouseClick(child(tileOf(page.ownGrid, 3201), "openArea"))
            tryVerify(function () {
                return player_test.cloudRequests("/api/users/me/cameras/3201/p2p/connect").length === 1
            }, 30000, "the cloud is told the mapped address")
            compare(player_test.gatewayMappings(), ["49152->127.0.0.1:2000"])
            tryCompare(player, "state", "CameraP2P", 20000)
            compare(player.videoUrl, "tcp://127.0.0.1:8888")
            // Only the camera's own address reaches the player through the relay.
            verify(!player_test.cameraToRelay(player, "127.0.0.9", 2000, 1000), "another host was taken for the camera")
            tryVerify(function () { return player_test.relayHasPlayer(player) }, 30000, "the player reads the relay")
            verify(player_test.cameraToRelay(player, "127.0.0.1", 2000, 1000), "the camera was refused")
            tryCompare(player, "playing", true, 30000)
            compare(shownMessage(), "")
        }

        function test_answer_left_alone_data() {
            return [
                // The player was opened by something else meanwhile.
                { tag: "player opened elsewhere", page: true },
                // A settings screen over the list asks the camera itself.
                { tag: "settings screen open", settings: true },
                { tag: "taken already", accepted: true },
            ]
        }

        // Such an answer changes nothing and is left for whoever asked.
        function test_answer_left_alone(row) {
            signIn("list-many@zelvo.test", "pw-many")
            player_test.clearCloudRequests()
            if (row.page) {
                player.videoUrl = player_test.mediaDir + "/dfisheye.ts"
                player.state = "Video"
                player.enabled = true
                main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            }
            if (row.settings)
                main.loaderSettingsScreen.source = "qrc:/qml/SettingsCameraScreen.qml"
            var state = player.state
            player.cameraData = { "id": 3201 }
            var answers = [{ "result": CamAlg.M_NO_RESPONSE },
                           { "result": CamAlg.M_SUCCESS, "url": "rtsp://127.0.0.1:9/live" }]
            for (var i = 0; i < answers.length; ++i) {
                cam_manager.eventAccepted = row.accepted === true
                cam_manager.methodAnswered(CamAlg.M_START_LIVE_STREAM, answers[i])
                compare(cam_manager.eventAccepted, row.accepted === true)
                compare(player.state, state)
                compare(String(main.loaderPlayerScreen.source), row.page ? "qrc:/qml/PlayerScreen.qml" : "")
            }
            compare(player_test.takeLogged("try get p2p url"), 0)
            wait(200)
            compare(player_test.cloudRequests("/api/users/me/cameras/3201/p2p"), [])
            compare(player_test.takeQmlWarnings(), [])
        }

        // ---- USB ----

        function test_usb_on_away_camera() {
            var page = signIn("list-many@zelvo.test", "pw-many")
            openMenu(tileOf(page.ownGrid, 3202))
            choose("usb")
            verify(!page.tileMenu.visible)
            compare(shownMessage(), "Your camera must be in Home mode")
            compare(main.screenIndicator.message, "")
        }

        function test_usb_camera_not_found() {
            var page = signIn("list-many@zelvo.test", "pw-many")
            openMenu(tileOf(page.ownGrid, 3201))
            choose("usb")
            compare(main.screenIndicator.message, "Searching for camera...")
            compare(player.phoneId, "ZS3201")
            compare(player.currentVideoName, longTitle)
            tryCompare(testRoot, "shownText", "Your camera should be connected via USB", 10000)
            compare(main.screenIndicator.message, "")
            compare(player.state, "Closed")
        }

        function test_usb_camera_found() {
            var page = signIn("list-many@zelvo.test", "pw-many")
            player_test.setUsbSearchAnswers(false)
            // A chain started by someone else opens nothing.
            adb_manager.finishedAdbSignal()
            compare(player.state, "Closed")
            // Nor does a search this screen did not ask for.
            search_manager.cameraFound(true, { "adbId": "emulator-1", "phone_id": "ZS3201", "registred": true })
            compare(page.ignoreAdbSignals, true)
            compare(player_test.takeLogged("onDevicesGot"), 0)

            openMenu(tileOf(page.ownGrid, 3201))
            choose("usb")
            compare(main.screenIndicator.message, "Searching for camera...")
            compare(player.settingsData.idCamera, 3201)
            search_manager.cameraFound(true, { "adbId": "emulator-1", "phone_id": "ZS3201", "registred": true })
            compare(player_test.takeLogged("onDevicesGot"), 1)
            compare(page.ignoreAdbSignals, false)
            adb_manager.finishedAdbSignal()
            compare(player_test.takeLogged("onFinishedAdbSignal"), 1)
            compare(page.ignoreAdbSignals, true)
            compare(main.screenIndicator.message, "")
            compare(player.state, "CameraUSB")
            compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
            // The latch is closed again: a later chain opens nothing.
            player.closePage(true)
            main.loaderPlayerScreen.source = ""
            player.state = "Closed"
            adb_manager.finishedAdbSignal()
            compare(player.state, "Closed")
            compare(String(main.loaderPlayerScreen.source), "")
        }

        function test_usb_never_ends_data() {
            return [
                { tag: "search never answers", found: false },
                { tag: "port forward never ends", found: true },
            ]
        }

        // A USB connection that never ends is given up with the same words.
        function test_usb_never_ends(row) {
            var page = signIn("list-many@zelvo.test", "pw-many")
            player_test.setUsbSearchAnswers(false)
            page.usbBoundMs = 300
            openMenu(tileOf(page.ownGrid, 3201))
            choose("usb")
            if (row.found)
                search_manager.cameraFound(true, { "adbId": "emulator-1", "phone_id": "ZS3201", "registred": true })
            tryCompare(testRoot, "shownText", "Your camera should be connected via USB", 10000)
            compare(main.screenIndicator.message, "")
            compare(page.ignoreAdbSignals, true)
            // What comes after changes nothing.
            main.messageShower.source = ""
            search_manager.cameraFound(false)
            adb_manager.finishedAdbSignal()
            compare(shownMessage(), "")
            compare(player.state, "Closed")
            compare(player_test.takeQmlWarnings(), [])
        }

        // ---- menus and screens ----

        function test_menu_opens_screens_data() {
            return [
                { tag: "share", id: 3201, choice: "share", url: "qrc:/qml/ShareCameraUsers.qml",
                  props: { "idCameras": 3201, "urlPreview": "http://127.0.0.1:9/thumbs/3201.jpg" } },
                { tag: "settings of a camera at home", id: 3201, choice: "settings", url: "qrc:/qml/SettingsCameraScreen.qml",
                  props: { "idCamera": 3201, "phoneId": "ZS3201", "isAvailable": true, "loadAboutScreen": false } },
                { tag: "settings of a camera away", id: 3202, choice: "settings", url: "qrc:/qml/SettingsCameraScreen.qml",
                  props: { "idCamera": 3202, "phoneId": "ZS3202", "isAvailable": false, "loadAboutScreen": false } },
                // An update offered, not running: the About page may be left.
                { tag: "firmware mark", id: 3201, choice: "", url: "qrc:/qml/SettingsCameraScreen.qml",
                  props: { "idCamera": 3201, "phoneId": "ZS3201", "loadAboutScreen": true } },
            ]
        }

        function test_menu_opens_screens(row) {
            var page = signIn("list-many@zelvo.test", "pw-many")
            var tile = tileOf(page.ownGrid, row.id)
            if (row.choice !== "") {
                openMenu(tile)
                choose(row.choice)
            } else {
                mouseClick(tile.fotaMark)
            }
            verify(!page.tileMenu.visible)
            compare(String(main.loaderSettingsScreen.source), row.url)
            var opened = main.loaderSettingsScreen.item
            verify(opened)
            for (var key in row.props)
                compare(opened[key], row.props[key], key)
            // The page closes and gives the camera list back once it has
            // asked the cloud and the camera what it shows.
            tryCompare(main.screenIndicator, "message", "", 20000)
            if (row.props.loadAboutScreen) {
                // The mark leads on to the firmware page.
                tryVerify(function () { return opened.subScreenLoader.item
                                               && opened.subScreenLoader.item.objectName === "CameraAboutScreen" }, 20000)
                tryCompare(main.screenIndicator, "message", "", 20000)
                mouseClick(child(opened, "backButton"))
                compare(String(opened.subScreenLoader.source), "")
                tryCompare(main.screenIndicator, "message", "", 20000)
            }
            mouseClick(child(opened, "closeButton"))
            compare(String(main.loaderSettingsScreen.source), "")
            verify(main.cameraListScreenActive)
            compare(player_test.takeQmlWarnings(), [])
        }

        // A shared camera is removed after a confirmation; the frame reads
        // the lists again and the screen follows.
        function test_remove_shared_camera() {
            var page = signIn("list-remove@zelvo.test", "pw-remove")
            compare(page.sharedGrid.count, 1)
            openMenu(tileOf(page.sharedGrid, 3401))
            choose("remove")
            verify(main.areYouSureScreen.visible)
            compare(main.areYouSureScreen.textMessage, "Are you sure you want to delete shared camera?")
            // Enter leaves neither the dialog nor the list.
            keyClick(Qt.Key_Return)
            verify(main.areYouSureScreen.visible)
            compare(main.basicScreen.currentScreenName, "CameraListScreen")
            // Cancel: nothing goes out.
            main.areYouSureScreen.cancel()
            compare(player_test.cloudRequests("/api/users/me/cameras/3401"), [])
            // Confirmed while a settings screen is open: nothing either.
            openMenu(tileOf(page.sharedGrid, 3401))
            choose("remove")
            main.loaderSettingsScreen.source = "qrc:/qml/SettingsCameraScreen.qml"
            main.areYouSureScreen.confirm()
            compare(player_test.cloudRequests("/api/users/me/cameras/3401"), [])
            main.loaderSettingsScreen.source = ""
            // Confirmed.
            openMenu(tileOf(page.sharedGrid, 3401))
            choose("remove")
            main.areYouSureScreen.confirm()
            compare(main.screenIndicator.message, "Removing shared camera...")
            tryCompare(page.sharedGrid, "count", 0, 20000)
            compare(page.camList.length, 1, "only the own camera is left")
            compare(page.state, "hasOwnCameras")
            verify(player_test.cloudRequests("/api/users/me/cameras/3401").length >= 1)
            tryCompare(main.screenIndicator, "message", "", 10000)
            compare(shownMessage(), "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // ---- keys, refresh, update notice ----

        function test_enter_closes_message_first() {
            var page = signIn("list-many@zelvo.test", "pw-many")
            page.showMessage("Something to read")
            verify(main.message)
            keyClick(Qt.Key_Return)
            verify(!main.message)
            compare(main.basicScreen.currentScreenName, "CameraListScreen")
            keyClick(Qt.Key_Enter)
            tryCompare(main.basicScreen, "currentScreenName", "FindCameraScreen")
            // The stand-in's way back.
            keyClick(Qt.Key_Escape)
            tryCompare(main.basicScreen, "currentScreenName", "CameraListScreen")
        }

        // The lists are read again when the frame says so and after the
        // registry's poll, which runs again when a settings screen closes.
        function test_lists_read_again() {
            var page = signIn("list-grow@zelvo.test", "pw-grow")
            compare(page.ownGrid.count, 3)
            // A menu open on a tile that is made anew closes.
            openMenu(tileOf(page.ownGrid, 3501))
            verify(player_test.loadCloudSeed(JSON.stringify({ "cameras": [{
                "id": 3503, "owner": "list-grow@zelvo.test", "title": "Shed", "mode": 2, "firmware": "ZELVO-R1.0.5" }] })))
            main.loaderSettingsScreen.source = "qrc:/qml/SettingsCameraScreen.qml"
            main.loaderSettingsScreen.source = ""
            tryCompare(page.ownGrid, "count", 4, 20000)
            verify(tileOf(page.ownGrid, 3503))
            verify(!page.tileMenu.visible)
            // The frame's word: the camera list answer it routes.
            verify(player_test.loadCloudSeed(JSON.stringify({ "cameras": [{
                "id": 3504, "owner": "list-grow@zelvo.test", "title": "Garage", "mode": 1, "firmware": "ZELVO-R1.0.5" }] })))
            cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_LIST)
            tryCompare(page.ownGrid, "count", 5, 20000)
            verify(tileOf(page.ownGrid, 3504))
            compare(page.state, "hasOwnCameras")
        }

        function test_new_program_version_announced() {
            player_test.setNewVersionAvailable(true)
            signIn("list-empty@zelvo.test", "pw-empty")
            compare(newVersion.count, 1)
            verify(main.basicScreen.header.updatePopup.visible)
            compare(main.basicScreen.header.updatePopup.version, "2.1.0")
            player_test.setNewVersionAvailable(false)
            main.basicScreen.header.updatePopup.visible = false
            signIn("list-empty@zelvo.test", "pw-empty")
            compare(newVersion.count, 1)
            verify(!main.basicScreen.header.updatePopup.visible)
        }
    }
}
