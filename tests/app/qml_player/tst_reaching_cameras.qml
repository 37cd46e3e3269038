import QtQuick 2.15
import QtTest 1.15
import CppImport 1.0

// Reaching cameras the way a user does, in the real root window with the
// program's own services: simulated cameras on a network of their own (a
// namespace joined to this computer), found by the program's LAN scan from
// the find-camera screen, a new one added to the account in the simulated
// cloud and watched live; and a camera far away, behind a router of its
// own, watched through a port mapping on the simulated gateway and the
// player's relay.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    property var player: main ? main.glitem1 : null

    SignalSpy { id: cloudAnswers; target: cloud_api_manager; signalName: "methodAnswered" }
    SignalSpy { id: polls; target: zd_profile_manager; signalName: "cameraListUpdated" }
    SignalSpy { id: camAnswers; target: cam_manager; signalName: "methodAnswered" }
    property var notices: []
    Connections {
        target: main ? main.screenIndicator : null
        function onMessageChanged() { notices.push(main.screenIndicator.message) }
    }

    TestCase {
        id: tc
        name: "ReachingCameras"
        when: windowShown

        readonly property string login: "reach@zelvo.test"
        readonly property string password: "pw-reach"

        function call(method, data) {
            var before = cloudAnswers.count
            cloud_api_manager.callMethod(method, data)
            tryVerify(function () {
                for (var i = before; i < cloudAnswers.count; ++i)
                    if (cloudAnswers.signalArguments[i][0] === method)
                        return true
                return false
            }, 20000)
        }
        function current() { return main.stackViewRoot.currentItem }
        function child(item, name) {
            var found = findChild(item, name)
            verify(found, "no " + name)
            return found
        }
        // A failure names the notices and message as they are when the wait
        // ends, not as they were when it began.
        function waitForCameraList(timeoutMs) {
            var end = Date.now() + timeoutMs
            while (current().objectName !== "CameraListScreen" && Date.now() < end)
                wait(50)
            verify(current().objectName === "CameraListScreen",
                   "back on the camera list: " + JSON.stringify(notices) + " " + shownMessage())
        }
        function shownMessage() { return main.messageShower.item ? main.messageShower.item.message : "" }
        function tileOf(grid, id) {
            var items = grid.contentItem.children
            for (var i = 0; i < items.length; ++i)
                for (var j = 0; j < items[i].children.length; ++j) {
                    var t = items[i].children[j]
                    if (t.camera !== undefined && t.camera.id === id && t.camera.add_button !== true)
                        return t
                }
            return null
        }
        // Whichever add-camera button the list shows.
        function addButtonOf(page) {
            if (page.addZelvoButton.visible)
                return page.addZelvoButton
            var items = page.ownGrid.contentItem.children
            for (var i = 0; i < items.length; ++i)
                for (var j = 0; j < items[i].children.length; ++j)
                    if (items[i].children[j].addButton === true)
                        return items[i].children[j].addZelvoButton
            return page.bigAddButton
        }
        // Signs in and opens the camera list on the account's cameras.
        function signIn() {
            main.mainStackView.open("qrc:/qml/HowToScreen.qml")
            zd_profile_manager.setCloudLoginAndPassword(login, password)
            call(CloudApiManager.M_GET_ACCESS_TOKEN, {})
            call(CloudApiManager.M_GET_CAMERA_LIST, {})
            var before = polls.count
            main.mainStackView.open("qrc:/qml/CameraListScreen.qml")
            tryVerify(function () { return polls.count > before }, 20000, "the poll reports")
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "CameraListScreen")
            return current()
        }
        function needLan() {
            var why = player_test.lanUnavailable()
            if (why !== "")
                skip(why)
        }

        function initTestCase() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            verify(player_test.loadCloudSeed(JSON.stringify({
                "accounts": [{ "email": login, "password": password }] })))
            main = component.createObject(testRoot)
            verify(main)
        }
        function cleanupTestCase() {
            main.destroy()
            main = null
            wait(0)
            player_test.stopLanCameras()
            compare(player_test.takeQmlWarnings(), [])
        }
        function init() {
            notices = []
            player_test.clearCloudRequests()
        }
        function cleanup() {
            if (player.state !== "Closed" && !player.needClosePlayerScreen)
                player.closePage(true)
            player.needClosePlayerScreen = false
            player.state = "Closed"
            main.loaderPlayerScreen.source = ""
            main.areYouSureScreen.cancel()
            main.messageShower.source = ""
            main.screenIndicator.message = ""
            player_test.clearCloudFaults()
            player_test.setUsbSearchAnswers(true)
            player_test.stopLanCameras()
            player_test.stopLoopbackCamera()
            wait(0)
        }

        // The demo's "Add Zelvo": the scan covers only the demo's loopback
        // range, where the demo's new camera waits; it is found under its
        // title, joins the account and shows in the camera list.
        function test_demo_camera_on_loopback_is_found_and_added() {
            verify(player_test.startLoopbackCamera("127.0.0.0/29", "127.0.0.2") > 0)
            var page = signIn()
            compare(zd_profile_manager.getCameraIdOfPhoneId("ZSDEMONEW"), 0)
            mouseClick(addButtonOf(page))
            tryCompare(main.stackViewRoot, "busy", false)
            var find = current()
            compare(find.objectName, "FindCameraScreen")
            // A loopback range is scanned in an instant.
            function rowOf(ip) {
                for (var i = 0; i < find.model.count; ++i)
                    if (find.model.get(i).phone_id === ip)
                        return i
                return -1
            }
            tryVerify(function () { return find.state === "no_working" && rowOf("127.0.0.2") >= 0 }, 30000,
                      "the new camera is listed")
            compare(network_scanner.scannedRange(), "127.0.0.0/29")
            var row = rowOf("127.0.0.2")
            compare(find.model.get(row).name, "New Zelvo")
            compare(find.model.get(row).registred, false)

            waitForRendering(find)
            mouseClick(findChild(find.list, "camera_" + row))
            verify(main.areYouSureScreen.visible)
            mouseClick(child(main.areYouSureScreen, "confirmButton"))
            waitForCameraList(60000)
            compare(shownMessage(), "")
            var id = zd_profile_manager.getCameraIdOfPhoneId("ZSDEMONEW")
            verify(id > 0, "the new camera is the account's")
            compare(player_test.cloudCamera(id).owner, login)
            tryCompare(main.stackViewRoot, "busy", false)
            page = current()
            tryVerify(function () { return tileOf(page.ownGrid, id) !== null }, 20000, "the new camera's tile")
            compare(tileOf(page.ownGrid, id).titleText.text, "New Zelvo")
        }

        // Add camera -> the USB search lists a new camera on its cable, then
        // the LAN scan a new camera (under its title), a camera of another
        // account (faded) and nothing for a hanging host -> the new one on
        // the network joins the account: it signs in to the cloud
        // itself, its new access code is stored with the account and then
        // taken by the camera -> the camera list shows it, a preview pass
        // fetches its picture -> it plays live from its own stream with that
        // code.
        function test_new_camera_on_the_network_is_added_and_opens_live() {
            needLan()
            var ips = player_test.startLanCameras([["--title", "Garage", "--serial", "ZSLAN1"],
                                                   ["--code", "Other123", "--serial", "ZSLAN2"],
                                                   ["--fault", "hang"]])
            compare(ips.length, 3)
            var page = signIn()
            verify(player_test.useUsbCamera())
            compare(zd_profile_manager.getCameraIdOfPhoneId("ZSLAN1"), 0)
            mouseClick(addButtonOf(page))
            tryCompare(main.stackViewRoot, "busy", false)
            var find = current()
            compare(find.objectName, "FindCameraScreen")
            tryCompare(find, "state", "network_scanning", 20000)
            tryCompare(find, "state", "no_working", 30000)
            compare(find.model.count, 3)
            compare(find.model.get(0).type, "usb")
            compare(find.model.get(0).phone_id, "PID2")
            compare(find.model.get(0).registred, false)
            var rows = {}
            for (var i = 0; i < find.model.count; ++i)
                rows[find.model.get(i).phone_id] = i
            compare(find.model.get(rows[ips[0]]).name, "Garage")
            compare(find.model.get(rows[ips[0]]).registred, false)
            compare(find.model.get(rows[ips[1]]).registred, true)
            verify(rows[ips[2]] === undefined, "the hanging host is no camera")

            waitForRendering(find)
            mouseClick(findChild(find.list, "camera_" + rows[ips[0]]))
            verify(main.areYouSureScreen.visible)
            mouseClick(child(main.areYouSureScreen, "confirmButton"))
            waitForCameraList(60000)
            compare(shownMessage(), "")
            verify(notices.indexOf("Getting camera id...") >= 0, JSON.stringify(notices))
            verify(notices.indexOf("Generating access code...") >= 0, JSON.stringify(notices))
            verify(notices.indexOf("Getting cameras list...") >= 0, JSON.stringify(notices))

            // The account holds the camera with a code of its own, stored
            // before the camera took it.
            var id = zd_profile_manager.getCameraIdOfPhoneId("ZSLAN1")
            verify(id > 0, "the new camera is the account's")
            var record = player_test.cloudCamera(id)
            compare(record.owner, login)
            compare(record.ip, ips[0])
            compare(record.code.length, 8)
            verify(record.code !== "qubex")
            // The code kept aside while it went to the camera is let go once
            // the account's list, read again, holds it.
            tryVerify(function () { return Object.keys(cam_manager.pendingAccessCode()).length === 0 }, 30000,
                      JSON.stringify(cam_manager.pendingAccessCode()))
            var calls = player_test.cloudRequests("/api/users/me/cameras")
            var stored = calls.indexOf("PUT /api/users/me/cameras/" + id + "/password")
            verify(stored >= 0 && calls.indexOf("GET /api/users/me/cameras", stored) > stored, JSON.stringify(calls))

            // A preview pass fetches the new camera's picture from the camera
            // itself, with the code the account now holds (the list's poll,
            // which would put the cloud's thumbnail back, is stopped).
            zd_profile_manager.stopUpdatePreview()
            player_test.runPreviewPass()
            tryVerify(function () {
                var cams = zd_profile_manager.getCameraList()
                for (var i = 0; i < cams.length; ++i)
                    if (cams[i].id === id)
                        return String(cams[i].thumb_url).indexOf("image://streamimages/") === 0
                return false
            }, 30000, "the camera's preview")

            // A slide still running takes no clicks.
            tryCompare(main.stackViewRoot, "busy", false)
            page = current()
            tryVerify(function () { return tileOf(page.ownGrid, id) !== null }, 20000, "the new camera's tile")
            camAnswers.clear()
            mouseClick(child(tileOf(page.ownGrid, id), "openArea"))
            tryVerify(function () { return camAnswers.count > 0 }, 30000)
            compare(camAnswers.signalArguments[0][0], CamAlg.M_START_LIVE_STREAM)
            compare(camAnswers.signalArguments[0][1].result, CamAlg.M_SUCCESS,
                    JSON.stringify(camAnswers.signalArguments[0][1]))
            compare(player.state, "CameraEvent")
            compare(player.cameraData.camIp, ips[0])
            compare(player.cameraData.blePassword, record.code)
            verify(player.videoUrl.indexOf("rtsp://" + ips[0] + ":") === 0, player.videoUrl)
            tryCompare(player, "playing", true, 60000)
            compare(shownMessage(), "")
        }

        // The program's scanner finds nothing on its network: the list says
        // what was scanned and that nothing answered, with the rescan; on a
        // computer without a usable network it says so instead of spinning.
        function test_an_empty_scan_says_what_it_searched() {
            needLan()
            compare(player_test.startLanCameras([]).length, 0)
            var page = signIn()
            mouseClick(addButtonOf(page))
            tryCompare(main.stackViewRoot, "busy", false)
            var find = current()
            compare(find.objectName, "FindCameraScreen")
            tryCompare(find, "state", "no_working", 30000)
            compare(find.model.count, 0)
            var note = child(find, "emptyNote")
            verify(note.visible)
            var range = network_scanner.scannedRange()
            verify(/^10\.77\.\d+\.\d+\/28$/.test(range), range)
            compare(note.text, "No camera answered on USB or on the network " + range + " (port 5000).")
            verify(find.rescanButton.visible)

            player_test.stopLanCameras()
            find.rescanTimer.stop()
            mouseClick(find.rescanButton)
            tryCompare(find, "state", "no_working", 30000)
            verify(note.text.indexOf("this computer has no network to search for cameras") > 0, note.text)
            verify(!child(find, "indicator").visible)
            find.rescanTimer.stop()
            main.backClicked()
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "CameraListScreen")
        }

        // A camera away from home cannot be reached on its recorded address
        // and the cloud has no P2P address for it: the program maps a port
        // on this computer's router (the simulated gateway), the cloud is
        // told the mapped address, and the camera, behind a router of its
        // own, comes in from that router's public address. A neighbour on
        // this computer's network is no camera and is refused.
        function test_camera_behind_another_router_through_a_port_mapping() {
            needLan()
            compare(player_test.startLanCameras([]).length, 0)
            var away = player_test.lanAddress(13)
            verify(player_test.loadCloudSeed(JSON.stringify({ "cameras": [{
                "id": 3901, "owner": login, "title": "Cabin", "mode": 2, "serial": "ZSAWAY",
                "ip": away, "access_code": "Cabin123", "network": "Lake" }] })))
            var page = signIn()
            verify(player_test.startGateway(main.basicScreen.header.mapperP2P))
            player_test.addCloudFault("/api/users/me/cameras/3901/p2p", 404, "No P2P address")
            mouseClick(child(tileOf(page.ownGrid, 3901), "openArea"))
            tryVerify(function () {
                return player_test.cloudRequests("/api/users/me/cameras/3901/p2p/connect").length === 1
            }, 30000, "the cloud is told the mapped address")
            tryCompare(player, "state", "CameraP2P", 20000)
            compare(player.videoUrl, "tcp://127.0.0.1:8888")
            verify(!player_test.lanCameraToRelay(player, "9", 2000, 1000), "a neighbour was taken for the camera")
            tryVerify(function () { return player_test.relayHasPlayer(player) }, 30000, "the player reads the relay")
            verify(player_test.lanCameraToRelay(player, "203.0.113.7", 2000, 1000), "the camera was refused")
            tryCompare(player, "playing", true, 30000)
            compare(shownMessage(), "")
        }
    }
}
