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
    }

    // The Wi-Fi set-up the search leads to asks for the USB forward first.
    QtObject {
        id: fakeAdb
        property var commands: []
        signal finishedAdbSignal()
        signal phoneIdGot()
        function getCommandAdb(command, id) { commands = commands.concat([[command, id]]) }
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
        function cleanup() {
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
            tryCompare(fakeSearch, "searches", 2)
            compare(s.state, "usb_scanning")

            // Leaving during the USB search stops it.
            keyClick(Qt.Key_Escape)
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "CameraListScreen")
            compare(fakeSearch.stops, 1)

            // Leaving during the network search stops the scanner.
            s = openScreen()
            fakeSearch.devicesGot([])
            compare(s.state, "network_scanning")
            // A computer without a usable network stays in the search.
            fakeScanner.cantScanThisNetwork()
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
