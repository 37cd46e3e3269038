import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import CppImport 1.0

// The find-camera screen in the real root window, with scripted USB search
// and LAN scanner in place of the program's.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null

    FontLoader { id: latoRegular; source: "qrc:/fonts/Lato-Regular.ttf" }
    FontLoader { id: latoMedium; source: "qrc:/fonts/Lato-Medium.ttf" }
    FontLoader { id: latoBold; source: "qrc:/fonts/Lato-Bold.ttf" }
    FontLoader { id: regularFont; source: "qrc:/fonts/OpenSans-Regular.ttf" }

    QtObject {
        id: fakeSearch
        property int searches: 0
        property int stops: 0
        signal devicesGot(var data)
        signal cameraFound(bool camFound, var data)
        function getDevices() { ++searches }
        function stopSearching() { ++stops }
    }
    QtObject {
        id: fakeScanner
        property int starts: 0
        property int stops: 0
        signal camDetected(var data)
        signal scanningFinished()
        signal cantScanThisNetwork()
        function startScanning() { ++starts }
        function stopScanning() { ++stops }
        function scannedRange() { return "10.77.0.0/24" }
        function cameraPort() { return 5000 }
    }

    // The Wi-Fi set-up the search leads to asks for the USB forward first.
    QtObject {
        id: fakeAdb
        property var commands: []
        signal finishedAdbSignal()
        signal phoneIdGot()
        function getCommandAdb(command, id) { commands = commands.concat([[command, id]]) }
    }

    // The camera front, scripted: calls are recorded, answers are emitted.
    QtObject {
        id: fakeCam
        property bool eventAccepted: false
        property var calls: []
        signal methodAnswered(int name, var data)
        function callMethod(name, data) {
            calls = calls.concat([{ "name": name, "data": data }])
            eventAccepted = false
        }
        function generatePassword() { return "Gen12345" }
    }

    TestCase {
        id: t
        name: "FindCamera"
        when: windowShown

        property var component: Qt.createComponent("qrc:/qml/main.qml")

        function init() {
            compare(component.status, Component.Ready, component.errorString())
            test_hooks.setContextProperty("search_manager", fakeSearch)
            test_hooks.setContextProperty("network_scanner", fakeScanner)
            test_hooks.setContextProperty("adb_manager", fakeAdb)
            fakeSearch.searches = 0; fakeSearch.stops = 0
            fakeScanner.starts = 0; fakeScanner.stops = 0
            cloud_api_manager.reset()
            main = component.createObject(testRoot)
            verify(main)
            tryCompare(main.stackViewRoot, "busy", false)
            main.mainStackView.next("qrc:/qml/CameraListScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false)
        }
        property var realCamManager: null
        function initTestCase() { realCamManager = cam_manager }
        function cleanup() {
            test_hooks.setContextProperty("cam_manager", realCamManager)
            main.messageShower.source = ""
            main.loaderSettingsScreen.source = ""
            main.destroy()
            main = null
            wait(0)
        }
        function current() { return main.stackViewRoot.currentItem }
        function openScreen(properties) {
            main.mainStackView.next("qrc:/qml/FindCameraScreen.qml", properties || {})
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "FindCameraScreen")
            return current()
        }
        function row(screen, i) { return findChild(screen.list, "camera_" + i) }

        function test_usb_then_network_then_choices() {
            var s = openScreen()
            compare(s.state, "usb_scanning")
            compare(s.statusText.text, "Usb Devices Scanning...")
            verify(!s.rescanButton.visible)
            compare(fakeSearch.searches, 1)
            verify(main.basicScreen.header.backVisible)

            fakeSearch.devicesGot([{ "adbId": "SER2", "registred": false, "phone_id": "PID2" }])
            compare(s.state, "network_scanning")
            compare(s.statusText.text, "WiFi Devices Scanning...")
            compare(fakeScanner.starts, 1)
            fakeScanner.camDetected({ "result": Requester.SUCCESS, "ip": "10.77.0.2", "title": "" })
            fakeScanner.camDetected({ "result": Requester.SUCCESS, "ip": "10.77.0.6", "title": "<b>Garage</b>" })
            fakeScanner.camDetected({ "result": Requester.ACCESS_DENIED, "ip": "10.77.0.5" })
            fakeScanner.camDetected({ "result": Requester.NO_RESPONSE, "ip": "10.77.0.9" })
            fakeScanner.scanningFinished()
            compare(s.state, "no_working")
            verify(s.rescanButton.visible)
            verify(!s.rescanTimer.running, "something was found")
            compare(s.model.count, 4)
            waitForRendering(s)
            compare(findChild(row(s, 0), "name").text, "Zelvo Camera")
            compare(findChild(row(s, 0), "phoneId").text, "PID2")
            compare(findChild(row(s, 1), "name").text, "Zelvo Camera")
            compare(findChild(row(s, 1), "phoneId").text, "10.77.0.2")
            // Outside text is shown as it is written.
            compare(findChild(row(s, 2), "name").text, "<b>Garage</b>")
            compare(findChild(row(s, 2), "name").textFormat, Text.PlainText)
            // A network camera with an access code is faded.
            compare(row(s, 3).opacity, 0.3)
            compare(row(s, 1).opacity, 1)

            // Another account's camera: the message, nothing else.
            mouseClick(row(s, 3))
            compare(main.messageShower.item.message, s.otherAccountText)
            main.messageShower.source = ""
            compare(fakeScanner.stops, 0)

            // A new camera on the network: the account's sign-in goes to it
            // only once the user agrees; declining sends nothing.
            mouseClick(row(s, 1))
            compare(fakeScanner.stops, 1)
            var dialog = main.areYouSureScreen
            verify(dialog.visible)
            verify(dialog.textMessage.indexOf("10.77.0.2") >= 0, dialog.textMessage)
            compare(dialog.textDelete, "Add camera")
            mouseClick(findChild(dialog, "cancelButton"))
            verify(!dialog.visible)
            compare(dialog.textDelete, "Remove Zelvo")
            compare(s.adding, null)
            compare(main.screenIndicator.message, "")
            compare(cloud_api_manager.calls.length, 0)

            // A new camera on USB: its Wi-Fi set-up.
            mouseClick(row(s, 0))
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "WiFiConnectionScreen")
            compare(current().adbId, "SER2")
            compare(current().phoneId, "PID2")
            compare(fakeAdb.commands, [[AdbManager.ADB_FORWARD, "SER2"]])
            compare(main.screenIndicator.message, "Getting WiFi list...")
            main.screenIndicator.message = ""
        }

        function test_nothing_found_rescans_and_leaving_stops() {
            var s = openScreen()
            s.rescanTimer.interval = 100
            fakeSearch.devicesGot([])
            fakeScanner.scanningFinished()
            compare(s.state, "no_working")
            verify(findChild(s, "zelvoImage").visible)
            // The empty list says what was searched, with the way to retry.
            var note = findChild(s, "emptyNote")
            verify(note.visible)
            compare(note.text, "No camera answered on USB or on the network 10.77.0.0/24 (port 5000).")
            verify(s.rescanButton.visible)
            tryCompare(fakeSearch, "searches", 2)
            compare(s.state, "usb_scanning")
            verify(note.visible, "the last search's account stays while the list is empty")

            // Leaving during the USB search stops it.
            keyClick(Qt.Key_Escape)
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "CameraListScreen")
            compare(fakeSearch.stops, 1)

            // Leaving during the network search stops the scanner.
            s = openScreen()
            fakeSearch.devicesGot([])
            compare(s.state, "network_scanning")
            // A computer without a usable network says so and stops
            // searching, with the way to retry.
            fakeScanner.cantScanThisNetwork()
            compare(s.state, "no_working")
            verify(s.rescanButton.visible)
            verify(!findChild(s, "indicator").visible)
            verify(findChild(s, "emptyNote").visible)
            verify(findChild(s, "emptyNote").text.indexOf("no network to search for cameras") > 0,
                   findChild(s, "emptyNote").text)
            s.rescanTimer.stop()
            fakeSearch.devicesGot([])
            compare(s.state, "network_scanning")
            main.backClicked()
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "CameraListScreen")
            compare(fakeScanner.stops, 1)

            // Rescan button: a fresh list and search.
            s = openScreen()
            fakeSearch.devicesGot([{ "adbId": "SER2", "registred": false, "phone_id": "PID2" }])
            fakeScanner.scanningFinished()
            var before = fakeSearch.searches
            mouseClick(s.rescanButton)
            compare(s.model.count, 0)
            compare(fakeSearch.searches, before + 1)
            compare(s.state, "usb_scanning")
        }

        // A new camera on the network: the camera signs in with the
        // account, its new code goes to the account before the camera takes
        // it, then the list is read again. Any step may fail.
        function test_network_camera_joins_the_account_data() {
            var silent = { "result": CamAlg.M_NO_RESPONSE }
            return [
                { tag: "login refused", failAt: "login", message: "Incorrect email and password combination",
                  answer: { "result": CamAlg.M_ERROR, "message": "Incorrect email and password combination" } },
                { tag: "camera silent at the login", failAt: "login", answer: silent, message: "No response" },
                { tag: "the account keeps no code", failAt: "store", message: "Camera not found",
                  answer: { "result": CloudApiManager.M_ERROR, "message": "Camera not found" } },
                { tag: "camera silent at its code", failAt: "code", answer: silent, message: "No response" },
                { tag: "list refused", failAt: "list", message: "Server error",
                  answer: { "result": CloudApiManager.M_ERROR, "message": "Server error" } },
                { tag: "added", failAt: "", message: "" },
                // Words of a camera or of the cloud are shown as written: a
                // picture they name is not fetched.
                { tag: "markup in the camera's words", failAt: "login", trap: "/login", message: hostile("/login"),
                  answer: { "result": CamAlg.M_ERROR, "message": hostile("/login") } },
                { tag: "markup in the cloud's words at the code", failAt: "store", trap: "/store",
                  message: hostile("/store"), answer: { "result": CloudApiManager.M_ERROR, "message": hostile("/store") } },
                { tag: "markup in the cloud's words at the list", failAt: "list", trap: "/list",
                  message: hostile("/list"), answer: { "result": CloudApiManager.M_ERROR, "message": hostile("/list") } },
            ]
        }
        function hostile(path) { return "<img src='" + test_hooks.trapUrl(path) + "'>Refused" }
        // The box shows `step.message` as plain text, and the trap's address
        // in it was never asked for. A picture named in a styled text is
        // fetched; once a probe's has arrived, the message's would have too.
        function shownAsWritten(step) {
            var probe = Qt.createQmlObject("import QtQuick 2.15; Text { textFormat: Text.StyledText }", testRoot)
            probe.text = "<img src='" + test_hooks.trapUrl(step.trap + "-probe") + "'>"
            tryVerify(function () { return test_hooks.trapRequests(step.trap + "-probe") > 0 }, 20000,
                      "the probe's picture was fetched")
            probe.destroy()
            compare(test_hooks.trapRequests(step.trap), 0, "the message's picture was fetched")
            var box = findChild(main.messageShower.item, "messageText")
            compare(box.textFormat, Text.PlainText)
            compare(box.text, step.message)
        }
        function test_network_camera_joins_the_account(step) {
            test_hooks.setContextProperty("cam_manager", fakeCam)
            fakeCam.calls = []
            zd_profile_manager.setCloudLoginAndPassword("me@zelvo.test", "account-pw")
            var s = openScreen()
            fakeSearch.devicesGot([])
            fakeScanner.camDetected({ "result": Requester.SUCCESS, "ip": "10.77.0.2", "title": "Garage" })
            fakeScanner.scanningFinished()
            waitForRendering(s)
            mouseClick(row(s, 0))
            mouseClick(findChild(main.areYouSureScreen, "confirmButton"))
            compare(fakeCam.calls, [{ "name": CamAlg.M_LOGIN_TO_CLOUD, "data": {
                "loginCloud": "me@zelvo.test", "passwordCloud": "account-pw", "cam_ip": "10.77.0.2" } }])
            compare(main.screenIndicator.message, "Getting camera id...")
            var failed = function () {
                compare(main.screenIndicator.message, "")
                compare(main.messageShower.item.message, step.message)
                compare(s.adding, null)
                if (step.trap)
                    shownAsWritten(step)
            }
            if (step.failAt === "login") {
                fakeCam.methodAnswered(CamAlg.M_LOGIN_TO_CLOUD, step.answer)
                failed()
                compare(cloud_api_manager.calls.length, 0)
                return
            }
            fakeCam.methodAnswered(CamAlg.M_LOGIN_TO_CLOUD, { "result": CamAlg.M_SUCCESS, "cameraId": "5001" })
            compare(main.screenIndicator.message, "Generating access code...")
            compare(cloud_api_manager.calls, [{ "name": CloudApiManager.M_NEW_PASSWORD,
                                                "data": { "camID": "5001", "newPassword": "Gen12345" } }])
            compare(fakeCam.calls.length, 1, "the camera takes the code only once the account has it")
            if (step.failAt === "store") {
                cloud_api_manager.methodAnswered(CloudApiManager.M_NEW_PASSWORD, step.answer)
                failed()
                compare(fakeCam.calls.length, 1)
                return
            }
            cloud_api_manager.methodAnswered(CloudApiManager.M_NEW_PASSWORD, { "result": CloudApiManager.M_SUCCESS })
            compare(fakeCam.calls[1], { "name": CamAlg.M_CREATE_PASSWORD,
                                        "data": { "newPassword": "Gen12345", "newCam": 1, "localHost": 0 } })
            if (step.failAt === "code") {
                fakeCam.methodAnswered(CamAlg.M_CREATE_PASSWORD, step.answer)
                failed()
                compare(cloud_api_manager.calls.length, 1)
                return
            }
            fakeCam.methodAnswered(CamAlg.M_CREATE_PASSWORD, { "result": CamAlg.M_SUCCESS })
            compare(main.screenIndicator.message, "Getting cameras list...")
            compare(cloud_api_manager.calls[1].name, CloudApiManager.M_GET_CAMERA_LIST)
            cloud_api_manager.methodAnswered(CloudApiManager.M_GET_CAMERA_LIST,
                                             step.answer || { "result": CloudApiManager.M_SUCCESS })
            compare(main.screenIndicator.message, "")
            compare(main.messageShower.item ? main.messageShower.item.message : "", step.message)
            if (step.trap)
                shownAsWritten(step)
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "CameraListScreen")
        }

        function test_usb_only_after_a_firmware_update() {
            var s = openScreen({ "dontSkanWiFi": true })
            verify(!main.basicScreen.header.backVisible)
            fakeSearch.devicesGot([])
            compare(fakeScanner.starts, 0)
            compare(s.state, "no_working")
            verify(s.rescanTimer.running)
        }
    }
}
