import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import CppImport 1.0

// Camera set-up and upkeep in the real root window: the Wi-Fi set-up of a
// new camera, the camera settings and the camera's About page with its
// firmware update, through the real camera front, firmware facade and
// cloud client, against the simulated camera and cloud. Only the USB tools
// are stand-ins of the test's own.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    readonly property string shownText: main && main.messageShower.item ? main.messageShower.item.message : ""
    // Every text the busy notice and the message box showed.
    property var notices: []
    property var messages: []
    Connections {
        target: main ? main.screenIndicator : null
        function onMessageChanged() { notices.push(main.screenIndicator.message) }
    }
    Connections {
        target: main ? main.messageShower : null
        function onLoaded() { messages.push(main.messageShower.item.message) }
    }

    // Every status line the camera's About page showed.
    property var statusLines: []
    property var aboutPage: null
    Connections {
        target: aboutPage
        function onStatusLineChanged() { statusLines.push(aboutPage.statusLine) }
    }

    // The USB flasher: records what the page asks of it.
    QtObject {
        id: fakeFlasher
        property var runs: []
        property int retries: 0
        signal finished()
        signal cantWriteImage(string imageName)
        signal updatingError(int error)
        signal writeTakesLong(string imageName)
        function update(serial, folder) { runs = runs.concat([[serial, folder]]); return true }
        function continueWriteImage() { ++retries }
    }

    // A USB search that finds the camera attached.
    QtObject {
        id: findingSearch
        signal devicesGot(var data)
        signal cameraFound(bool camFound, var data)
        function getDevices(phoneId) { Qt.callLater(function () { cameraFound(true, { "adbId": "SER7" }) }) }
        function stopSearching() {}
    }

    SignalSpy { id: cloudAnswers; target: cloud_api_manager; signalName: "methodAnswered" }
    SignalSpy { id: versionChecked; target: update_manager; signalName: "availableVersionChecked" }
    SignalSpy { id: updateStates; target: update_manager; signalName: "umStateChanged" }
    SignalSpy { id: firmwareChecked; target: download_manager; signalName: "availableFirmwareChecked" }
    SignalSpy { id: loaded; target: download_manager; signalName: "loadSuccess" }
    SignalSpy { id: downloadFailed; target: download_manager; signalName: "downloadError" }
    SignalSpy { id: camAnswers; target: cam_manager; signalName: "methodAnswered" }

    // The USB forward is in place at once.
    QtObject {
        id: fakeAdb
        property var commands: []
        signal finishedAdbSignal()
        signal phoneIdGot()
        function getCommandAdb(command, id) {
            commands = commands.concat([[command, id]])
            Qt.callLater(finishedAdbSignal)
        }
    }

    TestCase {
        id: tc
        name: "CameraUpkeep"
        when: windowShown

        readonly property string login: "upkeep@zelvo.test"
        readonly property string password: "pw-upkeep"

        function seed(cameras) {
            verify(player_test.loadCloudSeed(JSON.stringify({
                "accounts": [{ "email": login, "password": password }],
                "cameras": cameras
            })))
        }
        function cam(id, extra) {
            var c = { "id": id, "owner": login, "title": "Stairs", "mode": 2, "serial": "ZS" + id,
                      "ip": "127.0.0.1", "access_code": "CODE2468", "network": "Home", "timezone": "UTC",
                      "firmware": "ZELVO-R1.0.9", "fota_state": 0 }
            for (var k in extra)
                c[k] = extra[k]
            return c
        }

        function call(method, data) {
            var before = cloudAnswers.count
            cloud_api_manager.callMethod(method, data)
            tryVerify(function () {
                for (var i = before; i < cloudAnswers.count; ++i)
                    if (cloudAnswers.signalArguments[i][0] === method)
                        return true
                return false
            }, 20000)
            return cloudAnswers.signalArguments[cloudAnswers.count - 1][1]
        }
        function signIn() {
            zd_profile_manager.setCloudLoginAndPassword(login, password)
            compare(call(CloudApiManager.M_GET_ACCESS_TOKEN, {}).result, CloudApiManager.M_SUCCESS)
            compare(call(CloudApiManager.M_GET_CAMERA_LIST, {}).result, CloudApiManager.M_SUCCESS)
            main.mainStackView.open("qrc:/qml/CameraListScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false, 5000)
        }
        function ownCamera(id) {
            var list = zd_profile_manager.getCameraList()
            for (var i = 0; i < list.length; ++i)
                if (Number(list[i].id) === id)
                    return list[i]
            return null
        }
        function tileOf(grid, id) {
            var items = grid.contentItem.children
            for (var i = 0; i < items.length; ++i)
                for (var j = 0; j < items[i].children.length; ++j) {
                    var t = items[i].children[j]
                    if (t.camera !== undefined && Number(t.camera.id) === id && t.camera.add_button !== true)
                        return t
                }
            return null
        }
        function idle() { tryCompare(main.screenIndicator, "message", "", 40000) }
        function child(item, name) {
            var found = findChild(item, name)
            verify(found, name)
            return found
        }

        function initTestCase() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            seed([])
            main = component.createObject(testRoot)
            verify(main)
        }
        function cleanupTestCase() {
            main.destroy()
            main = null
            wait(0)
            player_test.replaceService("adb_manager", null)
            player_test.replaceService("firmware_updater", null)
            player_test.replaceService("search_manager", null)
            player_test.setContextValue("is_production", 1)
            compare(player_test.takeQmlWarnings(), [])
        }
        function init() {
            // No offer answered in an earlier test or run.
            settings_manager.setValue("updateAnsweredVersion", "")
            notices = []
            messages = []
            statusLines = []
            aboutPage = null
            fakeFlasher.runs = []
            fakeFlasher.retries = 0
            player_test.replaceService("firmware_updater", fakeFlasher)
            fakeAdb.commands = []
            player_test.replaceService("adb_manager", fakeAdb)
            player_test.setUsbSearchAnswers(true)
            player_test.clearCloudRequests()
        }
        function cleanup() {
            main.basicScreen.header.updatePopup.visible = false
            main.loaderUpdate.source = ""
            main.loaderSettingsScreen.source = ""
            main.messageShower.source = ""
            main.screenIndicator.message = ""
            // A camera call of the test still out ends before the next test.
            tryCompare(cam_manager, "camManagerState", CamManager.NOWORKING, 40000)
            // The cloud client takes one call at a time and drops a call made
            // while another is in flight: a call a closed screen still has out
            // would take the next test's sign-in with it. Ended once the
            // screens are gone (a camera answer could make them ask again),
            // before the next call, as both go to the client's thread in order.
            wait(0)
            cloud_api_manager.cancelMethod()
            compare(player_test.takeQmlWarnings(), [])
        }

        // ---- Wi-Fi set-up of a new camera ----

        function openWiFi() {
            main.mainStackView.next("qrc:/qml/WiFiConnectionScreen.qml", { "adbId": "SER9", "phoneId": "PID9" })
            tryCompare(main.stackViewRoot, "busy", false, 5000)
            var screen = main.stackViewRoot.currentItem
            compare(screen.objectName, "WiFiConnectionScreen")
            return screen
        }

        function test_network_list_is_one_row_per_name_strongest_first() {
            verify(player_test.startSetupCamera({ "networks": [
                { "ssid": "H", "password": "hpass1234", "level": -70 },
                { "ssid": "C", "password": "", "level": -60 },
                { "ssid": "", "password": "", "level": -20 },
                { "ssid": "H", "password": "hpass1234", "level": -45 }] }) > 0)
            signIn()
            var screen = openWiFi()
            compare(fakeAdb.commands, [[AdbManager.ADB_FORWARD, "SER9"]])
            verify(notices.indexOf("Getting WiFi list...") >= 0)
            idle()
            compare(screen.networks.count, 2)
            compare(screen.networks.get(0).name, "H")
            compare(screen.networks.get(0).level, -45)
            verify(screen.networks.get(0).locked)
            compare(screen.networks.get(1).name, "C")
            verify(!screen.networks.get(1).locked)
            // A locked network asks for its password first.
            screen.chosen({ "name": "H", "locked": true, "level": -45 })
            tryCompare(main.stackViewRoot, "busy", false, 5000)
            var form = main.stackViewRoot.currentItem
            compare(form.objectName, "WiFiPassInputScreen")
            verify(!child(form, "connectButton").enabled)
            // A wrong password: the camera stays, the field is emptied.
            form.passwordField.text = "wrong"
            mouseClick(child(form, "connectButton"))
            tryVerify(function () { return messages.indexOf("Incorrect password") >= 0 }, 40000)
            compare(form.passwordField.text, "")
            compare(player_test.cameraNetwork(), "")
            main.messageShower.source = ""
            keyClick(Qt.Key_Escape)
            tryCompare(main.stackViewRoot, "busy", false, 5000)
            compare(main.stackViewRoot.currentItem.objectName, "WiFiConnectionScreen")
        }

        // The code the account keeps is the code the camera got.
        function test_new_camera_joins_and_is_added_with_its_code() {
            verify(player_test.startSetupCamera({ "cameraId": 5001,
                "networks": [{ "ssid": "Open", "password": "", "level": -40 }] }) > 0)
            // The camera registers itself with the cloud when it signs in.
            seed([cam(5001, { "access_code": "", "network": "" })])
            signIn()
            var screen = openWiFi()
            idle()
            compare(screen.networks.count, 1)
            screen.chosen({ "name": "Open", "locked": false, "level": -40 })
            tryCompare(main.basicScreen, "currentScreenName", "CameraListScreen", 60000)
            idle()
            compare(messages, [])
            var code = player_test.cameraCode()
            verify(code !== "qubex" && code.length === 8, code)
            compare(player_test.cameraNetwork(), "Open")
            var added = ownCamera(5001)
            verify(added)
            compare(added.blePassword, code)
            compare(cam_manager.pendingAccessCode(), {})
            for (var step of ["Connecting to WiFi...", "Adding camera to cloud...", "Generating new access code...",
                              "Get camera data...", "Saving password...", "Getting list of cameras..."])
                verify(notices.indexOf(step) >= 0, step)
        }

        // ---- camera settings ----

        function openSettings(id, extra) {
            var properties = { "idCamera": id, "phoneId": "ZS" + id }
            for (var k in extra)
                properties[k] = extra[k]
            main.loaderSettingsScreen.setSource("qrc:/qml/SettingsCameraScreen.qml", properties)
            var page = main.loaderSettingsScreen.item
            verify(page)
            return page
        }

        function test_settings_of_a_camera_reached_both_ways_and_a_new_code() {
            verify(player_test.startSetupCamera({ "code": "CODE2468", "cameraId": 5101 }) > 0)
            seed([cam(5101, {})])
            signIn()
            camAnswers.clear()
            var page = openSettings(5101)
            idle()
            verify(page.security && page.event)
            verify(!page.banner.visible)
            // The cloud's record gave the settings: only the system status is asked.
            var methods = []
            for (var i = 0; i < camAnswers.count; ++i)
                methods.push(camAnswers.signalArguments[i][0])
            compare(methods, [CamAlg.M_GET_CAMERA, CamAlg.M_GET_SYSTEM])
            compare(page.titleItem.text, "Stairs")
            compare(page.modeItem.opacity, 1)

            // A refused character does not go into the title, and the field
            // says why.
            var title = page.titleItem.field
            compare(title.refusal, "")
            testRoot.Window.window.requestActivate()
            title.input.forceActiveFocus()
            tryVerify(function () { return title.input.activeFocus }, 10000, "the title has the keyboard")
            keyClick("&")
            compare(page.titleItem.text, "Stairs")
            compare(title.refusal, "\u201C&\u201D cannot be used here. These characters are refused: < > ' \\ \" ` % & |")
            page.titleItem.text = "Landing"
            // Both lie below the window's fold: their own signals stand for the clicks.
            child(page, "regenerateCodeButton").clicked()
            var code = page.passwordItem.code
            verify(code !== "CODE2468" && code.length === 8)
            child(page, "submitButton").clicked()
            tryCompare(main.loaderSettingsScreen, "source", "", 40000)
            // The camera took the code before anything stored it.
            compare(player_test.cameraCode(), code)
            compare(ownCamera(5101).blePassword, code)
            compare(ownCamera(5101).title, "Landing")
            var requests = player_test.cloudRequests("/api/users/me/cameras/5101")
            verify(requests.length >= 2, JSON.stringify(requests))
        }

        function test_settings_of_a_camera_reached_neither_way() {
            player_test.startSetupCamera({ "code": "OTHER123", "cameraId": 5201 })
            seed([cam(5201, { "available": false, "access_code": "CODE2468" })])
            signIn()
            var page = openSettings(5201)
            idle()
            verify(!page.security)
            verify(!page.event)
            verify(page.banner.visible)
            compare(page.modeItem.opacity, 0.4)
            compare(page.irItem.opacity, 0.4)
            // The title stays editable.
            verify(page.titleItem.enabled)
        }

        // A camera reached only through the cloud: its settings go to the
        // cloud with the thresholds in range, then the list is read again.
        function test_settings_through_the_cloud_and_removal() {
            player_test.startSetupCamera({ "code": "OTHER123", "cameraId": 5501 })
            seed([cam(5501, { "ip": "127.0.0.2" }), cam(5502, { "title": "Cellar" })])
            signIn()
            var page = openSettings(5501)
            idle()
            verify(page.security)
            verify(!page.event)
            verify(!child(page, "regenerateCodeButton").enabled, "a new code needs the camera itself")
            page.irItem.dayThreshold = 450
            page.irItem.nightThreshold = -3
            player_test.clearCloudRequests()
            child(page, "submitButton").clicked()
            tryCompare(main.loaderSettingsScreen, "source", "", 40000)
            var put = player_test.cloudRequestsWithBodies("/api/users/me/cameras/5501")
            verify(put.length >= 1, JSON.stringify(put))
            verify(put[0].indexOf("PUT ") === 0 && put[0].indexOf("infraredDay=400") > 0
                   && put[0].indexOf("infraredNight=0") > 0, put[0])
            verify(player_test.cloudRequests("/api/users/me/cameras").length >= 2)

            page = openSettings(5502)
            idle()
            child(page, "removeButton").clicked()
            verify(main.areYouSureScreen.visible)
            compare(main.areYouSureScreen.textMessage, "ARE YOU SURE?\nDo you want remove your Zelvo \"Cellar\" ?")
            player_test.clearCloudRequests()
            main.areYouSureScreen.confirm()
            tryCompare(main.loaderSettingsScreen, "source", "", 40000)
            compare(player_test.cloudRequestsWithBodies("/api/users/me/cameras/5502")[0].split(" ")[0], "DELETE")
            verify(ownCamera(5502) === null)
        }

        function test_ir_dial_places_its_ends() {
            var page = openSettings(0)
            var ir = page.irItem
            fuzzyCompare(ir.angleOf(0), 2.30, 0.01)
            fuzzyCompare(ir.angleOf(400), 0.88, 0.01)
            fuzzyCompare(ir.averageOfAngle(ir.angleOf(200)), 200, 0.5)
            // The gap at the bottom snaps to the ends.
            fuzzyCompare(ir.averageOfAngle(1.2), 400, 0.5)
            fuzzyCompare(ir.averageOfAngle(2.0), 0, 0.5)
            ir.setThresholds(450, -3)
            compare(ir.dayThreshold, 400)
            compare(ir.nightThreshold, 1)
        }

        // ---- firmware over the network ----

        function openAbout(id) {
            var page = openSettings(id, { "loadAboutScreen": true })
            tryVerify(function () { return page.subScreenLoader.item && page.subScreenLoader.item.objectName === "CameraAboutScreen" }, 40000)
            aboutPage = page.subScreenLoader.item
            return page
        }

        function listTile(id) {
            var list = main.stackViewRoot.currentItem
            compare(list.objectName, "CameraListScreen")
            var tile = null
            tryVerify(function () { tile = tileOf(list.ownGrid, id); return tile !== null }, 20000)
            return tile
        }
        // The list is read again on coming back to it: once the cloud's
        // record names the new firmware, the tile offers nothing.
        function verifyMarkGoes(id) {
            tryVerify(function () { var t = tileOf(main.stackViewRoot.currentItem.ownGrid, id); return t && !t.fotaMark.visible },
                      20000, "the firmware mark goes once the update is in")
        }

        function test_firmware_update_over_the_network() {
            // The camera reports its new firmware to the cloud after its reboot.
            verify(player_test.startSetupCamera({ "code": "CODE2468", "cameraId": 5301, "rebootCalls": 1,
                                                  "cloud": true }) > 0)
            seed([cam(5301, { "fota_state": 1, "new_firmware": "ZELVO-R1.0.12" })])
            signIn()
            compare(listTile(5301).fotaMark.picture, "update_available")
            var page = openAbout(5301)
            var about = aboutPage
            about.statusTimer.interval = 300
            idle()
            verify(about.updateButton.enabled)
            compare(about.updateButton.textButton, "Update")
            compare(about.infoModel.get(1).value, "ZELVO-R1.0.9")
            mouseClick(about.updateButton)
            tryVerify(function () { return messages.indexOf("Update success") >= 0 }, 60000)
            compare(about.state, "no_working")
            compare(player_test.cameraFirmware(), "ZELVO-R1.0.12")
            // The camera's reboot is a status request that times out.
            for (var step of ["Downloading...", "Updating...", "Camera rebooting..."])
                verify(statusLines.indexOf(step) >= 0, step + " in " + JSON.stringify(statusLines))
            verify(about.needUpdateSettingsAfterClose)
            // Leaving reads the settings again.
            main.messageShower.source = ""
            about.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(String(page.subScreenLoader.source), "")
            compare(main.screenIndicator.message, "Getting settings of camera...")
            idle()
            verify(page.security && page.event)
            main.loaderSettingsScreen.source = ""
            verifyMarkGoes(5301)
        }

        // A camera the program reaches only through the cloud: the cloud runs
        // the upgrade and ends it with the new version.
        function test_firmware_update_through_the_cloud() {
            player_test.stopCamera()
            seed([cam(5303, { "mode": 1, "fota_state": 1, "new_firmware": "ZELVO-R1.0.12" })])
            signIn()
            compare(listTile(5303).fotaMark.picture, "update_available")
            var page = openAbout(5303)
            var about = aboutPage
            verify(!about.eventMode)
            about.statusTimer.interval = 300
            idle()
            verify(about.updateButton.enabled)
            mouseClick(about.updateButton)
            tryVerify(function () { return messages.indexOf("Update success") >= 0 }, 60000)
            compare(about.state, "no_working")
            compare(about.infoModel.get(1).value, "ZELVO-R1.0.12")
            verify(statusLines.indexOf("Updating...") >= 0, JSON.stringify(statusLines))
            main.messageShower.source = ""
            mouseClick(child(page, "closeButton"))
            compare(String(main.loaderSettingsScreen.source), "")
            verifyMarkGoes(5303)
        }

        function test_camera_refusing_the_upgrade_says_why() {
            verify(player_test.startSetupCamera({ "code": "CODE2468", "cameraId": 5302, "firmwareFailure": "upgrade" }) > 0)
            seed([cam(5302, { "fota_state": 1 })])
            signIn()
            openAbout(5302)
            aboutPage.statusTimer.interval = 300
            idle()
            mouseClick(aboutPage.updateButton)
            tryVerify(function () { return messages.indexOf("Upgrade Error") >= 0 }, 60000)
            compare(aboutPage.state, "no_working")
        }

        function test_manual_links_and_image_retry() {
            verify(player_test.startSetupCamera({ "code": "CODE2468", "cameraId": 5303, "firmwareState": 0 }) > 0)
            seed([cam(5303, {})])
            signIn()
            openAbout(5303)
            idle()
            var about = aboutPage
            compare(about.manualLinks("https://c.example/f.zip", []),
                    "Download firmware manually from <a href=\"https://c.example/f.zip\">link 1</a> and select *.zip file.")
            compare(about.manualLinks("https://c.example/f.zip", ["https://m.example/a", "https://m.example/\"b"]),
                    "Download firmware manually from <a href=\"https://c.example/f.zip\">link 1</a>"
                    + ", <a href=\"https://m.example/a\">link 2</a>"
                    + " or <a href=\"https://m.example/&quot;b\">link 3</a> and select *.zip file.")
            // A write that failed is tried again once the user says OK.
            about.updateViaUSB = true
            about.state = "updating"
            fakeFlasher.cantWriteImage("system.img")
            tryVerify(function () { return main.messageShower.item !== null })
            verify(shownText.indexOf("Unable to write image system.img.") === 0, shownText)
            main.messageShower.item.close()
            compare(fakeFlasher.retries, 1)
            compare(about.state, "updating")
            fakeFlasher.updatingError(1)
            compare(about.state, "no_working")
            verify(about.updateButton.enabled)
        }

        // ---- firmware over USB and the program's update ----

        function askFirmwareList() {
            firmwareChecked.clear()
            download_manager.requestAvailableFirmware()
            tryCompare(firmwareChecked, "count", 1, 40000)
        }

        function test_usb_offer_downloads_checks_and_flashes() {
            verify(player_test.offerPackages(""))
            askFirmwareList()
            compare(download_manager.getAvailableString(), "ZELVO-R1.0.12")
            verify(player_test.startSetupCamera({ "code": "CODE2468", "cameraId": 5401, "firmwareState": 0 }) > 0)
            seed([cam(5401, {})])
            signIn()
            // Outside production no USB update is offered.
            player_test.setContextValue("is_production", 0)
            openAbout(5401)
            idle()
            verify(!aboutPage.updateViaUSB)
            main.loaderSettingsScreen.source = ""
            player_test.setContextValue("is_production", 1)
            openAbout(5401)
            idle()
            var about = aboutPage
            verify(about.updateViaUSB)
            compare(about.statusLine, "Update Camera BSP to ZELVO-R1.0.12")
            compare(about.updateButton.textButton, "Download and Update")
            verify(about.selectButton.enabled)
            player_test.replaceService("search_manager", findingSearch)
            about.startUpdate()
            tryVerify(function () { return fakeFlasher.runs.length === 1 }, 40000)
            compare(fakeFlasher.runs[0][0], "SER7")
            var folder = fakeFlasher.runs[0][1]
            compare(player_test.filesUnder(folder).length, 11)
            compare(about.state, "updating")
            fakeFlasher.finished()
            compare(String(main.loaderSettingsScreen.source), "")
            tryCompare(main.basicScreen, "currentScreenName", "FindCameraScreen", 5000)
            verify(shownText.indexOf("Success!") === 0, shownText)
            verify(!player_test.exists(folder), "the unpacked firmware is removed")
        }

        // The firmware service is shared: the version one camera's page read
        // is not the next camera's. A camera already on the offered version
        // is offered nothing, whatever the camera before it ran.
        function test_firmware_is_judged_by_the_camera_on_the_page() {
            verify(player_test.offerPackages(""))
            askFirmwareList()
            compare(download_manager.getAvailableString(), "ZELVO-R1.0.12")
            seed([cam(5403, {}), cam(5404, { "firmware": "ZELVO-R1.0.12" })])
            verify(player_test.startSetupCamera({ "code": "CODE2468", "cameraId": 5403, "firmwareState": 0,
                                                  "firmwareVersion": "ZELVO-R1.0.9" }) > 0)
            signIn()
            openAbout(5403)
            idle()
            verify(aboutPage.updateViaUSB)
            main.loaderSettingsScreen.source = ""
            verify(player_test.startSetupCamera({ "code": "CODE2468", "cameraId": 5404, "firmwareState": 0,
                                                  "firmwareVersion": "ZELVO-R1.0.12" }) > 0)
            openAbout(5404)
            idle()
            verify(!aboutPage.updateViaUSB)
            loaded.clear()
            downloadFailed.clear()
            download_manager.downloadFirmware()
            tryCompare(downloadFailed, "count", 1, 40000)
            compare(loaded.count, 0)
            verify(download_manager.lastError.indexOf("not newer than ZELVO-R1.0.12") >= 0, download_manager.lastError)
            compare(player_test.filesUnder(player_test.dataFolder() + "/firmware"), [])
        }

        // A signed firmware whose manifest is not what its name offers is
        // neither handed to the flasher nor left on disk; the page says why.
        function test_usb_offer_refuses_a_package_that_is_not_what_it_claims_data() {
            return [
                { tag: "older under the newer name", fault: "older",
                  reason: "version ZELVO-R1.0.5, which is not newer than ZELVO-R1.0.9" },
                { tag: "another camera model", fault: "otherproduct", reason: "another product or camera model" },
                { tag: "digest of other bytes", fault: "baddigest", reason: "does not match the package's manifest" },
            ]
        }
        function test_usb_offer_refuses_a_package_that_is_not_what_it_claims(row) {
            verify(player_test.offerPackages(row.fault))
            askFirmwareList()
            compare(download_manager.getAvailableString(), "ZELVO-R1.0.12")
            verify(player_test.startSetupCamera({ "code": "CODE2468", "cameraId": 5402, "firmwareState": 0 }) > 0)
            seed([cam(5402, {})])
            signIn()
            openAbout(5402)
            idle()
            var about = aboutPage
            verify(about.updateViaUSB)
            player_test.replaceService("search_manager", findingSearch)
            about.startUpdate()
            tryVerify(function () { return shownText !== "" }, 40000)
            verify(shownText.indexOf("Download firmware error") === 0, shownText)
            verify(shownText.indexOf(row.reason) > 0, shownText)
            compare(fakeFlasher.runs.length, 0)
            compare(about.state, "no_working")
            verify(about.updateButton.enabled)
            compare(player_test.filesUnder(player_test.dataFolder() + "/firmware"), [])
        }

        function offerProgram(fault) {
            verify(player_test.offerPackages(fault))
            versionChecked.clear()
            update_manager.checkAvailableVersion()
            tryCompare(versionChecked, "count", 1, 20000)
            verify(update_manager.hasNewVersion())
            compare(update_manager.getAvailableVersion(), "2.0.10")
        }

        // Every run of the dialog ends: a package that checks is installed by
        // its script, and the script's end, good or bad, closes the dialog
        // with what came of it; a package that does not check runs nothing.
        function test_program_update_runs_only_a_checked_package_data() {
            return [
                { tag: "signed", fault: "", ran: true,
                  said: "Version 2.0.10 is installed. Restart Zelvo Desk to use it." },
                { tag: "script that fails", fault: "failscript", ran: true,
                  said: "The update could not be installed.\n"
                        + "The update script ended with status 3; version 2.0.10 is not installed." },
                { tag: "bad signature", fault: "badsig", reason: "signature does not match" },
                { tag: "entry outside its folder", fault: "escape", reason: "outside its own folder" },
                { tag: "older under the newer name", fault: "older",
                  reason: "version 2.0.5, which is not newer than 2.0.9" },
                { tag: "another platform's program", fault: "otherproduct", reason: "another product" },
                { tag: "digest of other bytes", fault: "baddigest", reason: "does not match the package's manifest" },
            ]
        }

        function test_program_update_runs_only_a_checked_package(row) {
            var data = player_test.dataFolder()
            player_test.removeFolder(data + "/temp")
            offerProgram(row.fault)
            main.startUpdate()
            var dialog = main.loaderUpdate.item
            compare(child(dialog, "progressText").text, "1kb/0kb")
            // The package is a few hundred bytes: no kilobyte to count, yet
            // the bar is full once it is in.
            var fillOnceIn = []
            dialog.startedChanged.connect(function () {
                fillOnceIn.push([dialog.fill, child(dialog, "progressText").text])
            })
            tryCompare(main.loaderUpdate, "source", "", 40000)
            if (row.ran) {
                compare(shownText, row.said)
                compare(fillOnceIn, [[1, "Installing the update..."]])
                verify(player_test.exists(data + "/temp/update-started.txt"))
                compare(update_manager.hasNewVersion(), row.fault !== "")
                compare(update_manager.umState, 0)
                return
            }
            verify(shownText.indexOf("Download error") === 0, shownText)
            verify(shownText.indexOf(row.reason) > 0, shownText)
            compare(fillOnceIn, [])
            compare(player_test.filesUnder(data + "/temp"), [])
            verify(!player_test.exists(data + "/escaped.txt"))
        }

        // The offer of a newer program comes with each visit of the camera
        // list until the user answers it (Install, Later or the close mark);
        // then that version is not offered again, a newer one is. A click
        // beside the offer only puts it away.
        function test_update_offer_shows_until_answered_data() {
            return [
                { tag: "later", button: "updateLaterButton", again: false },
                { tag: "close mark", button: "updateCloseButton", again: false },
                { tag: "install", button: "updateInstallButton", again: false },
                { tag: "click beside it", button: "", again: true },
            ]
        }
        // Opens the camera list anew, from another screen.
        function visitCameraList() {
            main.mainStackView.open("qrc:/qml/HowToScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false, 5000)
            main.mainStackView.open("qrc:/qml/CameraListScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false, 5000)
            compare(main.stackViewRoot.currentItem.objectName, "CameraListScreen")
        }
        function test_update_offer_shows_until_answered(row) {
            // A download that stalls: the install is started, then stopped.
            offerProgram("stall")
            seed([])
            signIn()
            var popup = main.basicScreen.header.updatePopup
            popup.visible = false
            visitCameraList()
            verify(popup.visible)
            compare(popup.version, "2.0.10")
            waitForRendering(popup)
            if (row.button !== "")
                mouseClick(child(popup, row.button))
            else
                mouseClick(main.basicScreen, 20, main.basicScreen.height - 20)
            verify(!popup.visible)
            if (row.button === "updateInstallButton") {
                var dialog = main.loaderUpdate.item
                verify(dialog)
                tryCompare(update_manager, "umState", 2)
                mouseClick(child(dialog, "stopButton"))
                compare(String(main.loaderUpdate.source), "")
                main.messageShower.source = ""
            }
            verify(update_manager.hasNewVersion())
            for (var visit = 0; visit < 2; ++visit) {
                visitCameraList()
                compare(popup.visible, row.again, "visit " + visit)
            }
            // An answer to an older version does not hold for this one.
            settings_manager.setValue("updateAnsweredVersion", "2.0.9")
            popup.visible = false
            visitCameraList()
            verify(popup.visible)
        }

        function test_stopping_a_stalled_update_download() {
            verify(player_test.offerPackages("stall"))
            versionChecked.clear()
            updateStates.clear()
            update_manager.checkAvailableVersion()
            tryCompare(versionChecked, "count", 1, 20000)
            main.startUpdate()
            var dialog = main.loaderUpdate.item
            compare(update_manager.umState, 2)
            mouseClick(child(dialog, "stopButton"))
            compare(String(main.loaderUpdate.source), "")
            verify(shownText.indexOf("Download error") === 0, shownText)
            compare(player_test.filesUnder(player_test.dataFolder() + "/new_version"), [])
            // Each change reaches the page with the state's number.
            compare(updateStates.signalArguments.map(function (a) { return a[0] }), [1, 0, 2, 0])
        }
    }
}
