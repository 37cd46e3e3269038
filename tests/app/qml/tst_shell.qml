import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import CppImport 1.0

Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null

    // The fonts the shared controls name, for controls made outside the root.
    FontLoader { id: latoRegular; source: "qrc:/fonts/Lato-Regular.ttf" }
    FontLoader { id: latoMedium; source: "qrc:/fonts/Lato-Medium.ttf" }
    FontLoader { id: latoBold; source: "qrc:/fonts/Lato-Bold.ttf" }
    FontLoader { id: regularFont; source: "qrc:/fonts/OpenSans-Regular.ttf" }

    QtObject {
        id: mappingMapper
        property var asked: []
        signal externalIpMapped(var result)
        function mapExternalIp(cameraAddress) {
            asked.push(cameraAddress)
            Qt.callLater(function() {
                externalIpMapped({ "result": true, "host": "203.0.113.5", "external_port": "40001",
                                   "internal_port": "40001", "camera_address": cameraAddress })
            })
        }
    }
    QtObject {
        id: failingMapper
        signal externalIpMapped(var result)
        function mapExternalIp(cameraAddress) { Qt.callLater(function() { externalIpMapped({ "result": false }) }) }
    }

    TestCase {
        id: t
        name: "Shell"
        when: windowShown

        property var component: Qt.createComponent("qrc:/qml/main.qml")

        function init() {
            compare(component.status, Component.Ready, component.errorString())
            cloud_api_manager.reset()
            main = component.createObject(testRoot)
            verify(main)
            tryCompare(main.stackViewRoot, "busy", false)
        }
        function cleanup() {
            main.destroy()
            main = null
            wait(0)
        }
        function current() { return main.stackViewRoot.currentItem }
        function lastCall() { var c = cloud_api_manager.calls; return c.length ? c[c.length - 1] : null }
        function answer(name, data) { cloud_api_manager.methodAnswered(name, data) }
        function showCameraList() {
            main.mainStackView.next("qrc:/qml/CameraListScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "CameraListScreen")
        }
        function liveCameraLists() {
            var n = 0
            for (var i = 0; i < main.stackViewRoot.depth; ++i)
                if (main.stackViewRoot.get(i, StackView.DontLoad).objectName === "CameraListScreen")
                    ++n
            return n
        }

        function test_first_screen_and_navigation() {
            compare(main.width, 1200)
            compare(main.height, 700)
            compare(main.stackViewRoot.depth, 1)
            compare(current().objectName, "LoginScreen")

            showCameraList()
            compare(main.stackViewRoot.depth, 1, "next replaces")
            var cameraList = current()

            // Demos keeps the camera list beneath; My Zelvo goes back to that
            // same list instead of stacking a second live one.
            main.mainStackView.open("qrc:/qml/DemoListScreen.qml", { objectName: "DemoListScreen" })
            compare(main.stackViewRoot.depth, 2)
            compare(current().objectName, "DemoListScreen")
            main.mainStackView.open("qrc:/qml/CameraListScreen.qml")
            compare(main.stackViewRoot.depth, 1)
            verify(current() === cameraList)
            compare(liveCameraLists(), 1)

            main.mainStackView.open("qrc:/qml/AboutScreen.qml")
            compare(main.stackViewRoot.depth, 1, "open without properties replaces")
            compare(current().objectName, "AboutScreen")

            // Going back to the sign-in screen leaves no hidden screen alive.
            main.mainStackView.open("qrc:/qml/CameraListScreen.qml")
            main.mainStackView.open("qrc:/qml/HowToScreen.qml", { objectName: "HowToScreen" })
            compare(main.stackViewRoot.depth, 2)
            main.mainStackView.back("qrc:/qml/LoginScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false)
            compare(main.stackViewRoot.depth, 1)
            compare(current().objectName, "LoginScreen")
            compare(liveCameraLists(), 0)
            verify(!zd_profile_manager.updatePreviewIsStarted())
        }

        // What the root offers every screen, by the names the screens use.
        function test_root_properties() {
            var names = ["minHeight", "margin", "headerTextSize", "normalTextSize", "mainTextColor",
                         "orangeColor", "blueColor", "mainStackView", "stackViewRoot", "basicScreen",
                         "glitem1", "loaderPlayerScreen", "loaderSettingsScreen", "loaderUpdate",
                         "youtubeStreamingLoader", "messageShower", "screenIndicator", "areYouSureScreen",
                         "currState", "message", "currentPassword", "camId", "backButtonEnabled", "pinch1",
                         "pinch2", "touchX", "touchY", "ctrlPressed", "touch1PrevX", "touch1PrevY",
                         "cameraListScreenActive"]
            for (var i = 0; i < names.length; ++i)
                verify(main[names[i]] !== undefined, "root property " + names[i])
            compare(String(main.mainTextColor), "#4e4e4e")
            compare(String(main.orangeColor), "#f48e34")
            compare(String(main.blueColor), "#4a90e2")
        }

        // Clicks faster than the screen transitions: every request is taken
        // in order, the stack and its record of documents agree, and no
        // screen is left alive twice.
        function test_navigation_storm() {
            showCameraList()
            var tabs = [0, 2, 3, 4, 0, 3, 2, 0]
            for (var round = 0; round < 5; ++round) {
                for (var i = 0; i < tabs.length; ++i)
                    main.basicScreen.header.tabAction(tabs[i])
                main.mainStackView.next("qrc:/qml/AboutScreen.qml")
                main.mainStackView.back("qrc:/qml/CameraListScreen.qml")
                wait(round * 40) // the next clicks land in the middle of the slide
                main.mainStackView.open("qrc:/qml/HowToScreen.qml", { objectName: "HowToScreen" })
            }
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "HowToScreen")
            compare(main.stackViewRoot.depth, 2)
            var urls = main.mainStackView.urls
            compare(urls.length, main.stackViewRoot.depth)
            compare(urls[0], "qrc:/qml/CameraListScreen.qml")
            compare(liveCameraLists(), 1)
        }

        // Every page not built yet says what it will hold and has a way
        // back: its back button and Escape in the settings loader, the
        // header's back button and Escape in the stack of screens.
        function test_stand_in_pages_say_what_they_hold_and_lead_back() {
            for (var way = 0; way < 2; ++way) {
                showCameraList()
                main.loaderSettingsScreen.source = "qrc:/qml/SettingsCameraScreen.qml"
                var page = main.loaderSettingsScreen.item
                verify(page)
                // Without a camera the page asks nobody and shows its rows.
                compare(page.objectName, "SettingsCameraScreen")
                compare(main.screenIndicator.message, "")
                if (way === 0) {
                    tryVerify(function () { return page.activeFocus }, 2000)
                    keyClick(Qt.Key_Escape)
                } else {
                    mouseClick(findChild(page, "closeButton"))
                }
                compare(String(main.loaderSettingsScreen.source), "", way ? "back" : "escape")
            }
            showCameraList()
            main.mainStackView.next("qrc:/qml/FindCameraScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false)
            // The camera search is a page of its own now, with the same way back.
            compare(current().objectName, "FindCameraScreen")
            verify(findChild(main.basicScreen.header, "backButton").visible)
            keyClick(Qt.Key_Escape)
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "CameraListScreen")
        }

        function test_camera_list_visibility_switches_preview_fetching() {
            test_hooks.takeLogged("")
            showCameraList()
            verify(main.cameraListScreenActive)
            verify(zd_profile_manager.updatePreviewIsStarted())
            compare(test_hooks.takeLogged("onCameraListScreenActiveChanged true"), 1)

            main.loaderSettingsScreen.source = "qrc:/qml/SettingsAccountScreen.qml"
            verify(!zd_profile_manager.updatePreviewIsStarted())
            compare(test_hooks.takeLogged("onCameraListScreenActiveChanged false"), 1)
            main.loaderSettingsScreen.source = ""
            verify(zd_profile_manager.updatePreviewIsStarted())
            compare(test_hooks.takeLogged("onCameraListScreenActiveChanged true"), 1)

            // The player hides the stack even with its loader empty.
            main.glitem1.state = "Video"
            verify(!main.stackViewRoot.visible)
            main.glitem1.state = "Closed"
            verify(main.stackViewRoot.visible)
            main.mainStackView.open("qrc:/qml/AboutScreen.qml")
            verify(!zd_profile_manager.updatePreviewIsStarted())
            compare(test_hooks.takeLogged("onCameraListScreenActiveChanged false"), 1)
        }

        SignalSpy { id: backSpy; signalName: "backClicked" }
        SignalSpy { id: deleteSpy; signalName: "deleteClicked" }
        SignalSpy { id: doubleClickSpy; signalName: "doubleClick" }

        function test_escape_and_delete_reach_only_a_loaded_player() {
            backSpy.clear(); deleteSpy.clear(); doubleClickSpy.clear()
            backSpy.target = main
            deleteSpy.target = main
            doubleClickSpy.target = main.glitem1

            keyRelease(Qt.Key_Escape)
            keyRelease(Qt.Key_Delete)
            compare(backSpy.count + deleteSpy.count + doubleClickSpy.count, 0, "no player page: nothing")

            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            tryVerify(function() { return main.loaderPlayerScreen.activeFocus })
            keyRelease(Qt.Key_Escape)
            compare(backSpy.count, 1)
            full_screen_manager.takeFullScreen()
            keyRelease(Qt.Key_Escape)
            compare(doubleClickSpy.count, 1)
            compare(backSpy.count, 1)
            compare(main.basicScreen.state, "fullScreen")
            verify(!main.basicScreen.header.visible)
            full_screen_manager.takeNormalScreen()
            main.glitem1.doubleClick()
            compare(main.basicScreen.state, "normalScreen")
            keyRelease(Qt.Key_Delete)
            compare(deleteSpy.count, 1)
            main.loaderPlayerScreen.source = ""
        }

        function test_message_shower_texts_and_closing() {
            var cases = [{ "message": "a\n", "shown": "a" }, { "message": "a\n\n", "shown": "a\n" }, { "message": "a", "shown": "a" }]
            for (var i = 0; i < cases.length; ++i) {
                main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": cases[i].message })
                compare(findChild(main.messageShower.item, "messageText").text, cases[i].shown)
                main.messageShower.source = ""
            }
            var runs = 0
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml",
                                         { "message": "x", "before_ok_function": function() { runs += 1 } })
            verify(main.message)
            mouseClick(findChild(main.messageShower.item, "backdrop"), 5, 5)
            compare(runs, 1, "the backdrop closes like Ok")
            compare(main.messageShower.source, "")
            verify(!main.message)

            var checked = 0, unchecked = 0
            main.messageShower.setSource("qrc:/qml/ui/MessageShowerWithCheckButton.qml", {
                "message": "m", "checkButtonMessage": "c",
                "checked_function": function() { checked += 1 }, "unchecked_function": function() { unchecked += 1 } })
            main.messageShower.item.checked = true
            mouseClick(findChild(main.messageShower.item, "backdrop"), 5, 5)
            compare(unchecked, 1, "the backdrop always runs the unchecked function")
            compare(checked, 0)
            main.messageShower.setSource("qrc:/qml/ui/MessageShowerWithCheckButton.qml", {
                "message": "m", "checked_function": function() { checked += 1 } })
            mouseClick(findChild(main.messageShower.item, "checkBox"))
            mouseClick(findChild(main.messageShower.item, "okButton"))
            compare(checked, 1)
        }

        function test_expiry_picker_and_wifi_levels() {
            var picker = Qt.createComponent("qrc:/qml/ui/ExpirationDateItem.qml").createObject(main)
            // It starts on a date ahead, not on one long past.
            var ahead = new Date()
            ahead.setMonth(ahead.getMonth() + 1)
            compare(picker.year, ahead.getFullYear())
            compare(picker.monthIndex, ahead.getMonth())
            compare(picker.day, ahead.getDate())
            compare(picker.yearField.text, "" + ahead.getFullYear())
            compare(picker.expirationDay, (ahead.getDate() < 10 ? "0" : "") + ahead.getDate())
            // The month's names are English whatever the system's language.
            var months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
            picker.monthIndex = 0
            for (var m = 0; m < 12; ++m) {
                compare(picker.monthField.text, months[m])
                picker.monthUp()
            }
            compare(picker.monthIndex, 0)
            picker.monthDown()
            compare(picker.monthField.text, "Dec")
            compare(picker.expirationMonth, "12")
            picker.monthUp()
            compare(picker.monthField.text, "Jan")
            compare(picker.expirationMonth, "01")
            picker.day = 30
            picker.dayUp(); picker.dayUp()
            compare(picker.expirationDay, "31")
            picker.day = 1
            picker.dayDown()
            compare(picker.expirationDay, "01")
            // Keys reach the focused item of the active window only: the
            // window is made active before the click and again before each
            // key if something took the activation meanwhile.
            var win = testRoot.Window.window
            var input = picker.dayField.children[0]
            win.requestActivate()
            tryVerify(function () { return win.active }, 10000, "the window is active")
            mouseClick(picker.dayField, 140 - 40, 20)
            verify(input.focus, "the click gives the day the keyboard")
            var keys = [Qt.Key_End, "+", "5"]
            for (var k = 0; k < keys.length; ++k) {
                if (!input.activeFocus) {
                    win.requestActivate()
                    tryVerify(function () { return input.activeFocus }, 10000, "the day has the keyboard")
                }
                keyClick(keys[k])
            }
            verify(picker.dayField.text.indexOf("+") < 0, picker.dayField.text)
            compare(picker.expirationDay, "15")
            picker.destroy()

            var levels = [[-90, "wi-fi_1.png"], [-80, "wi-fi_1.png"], [-79, "wi-fi_2.png"], [-65, "wi-fi_2.png"],
                          [-50, "wi-fi_3.png"], [-49, "wi-fi_4.png"]]
            var delegate = Qt.createComponent("qrc:/qml/ui/WiFiButtonDelegate.qml")
            for (var i = 0; i < levels.length; ++i) {
                var row = delegate.createObject(main, { "level": levels[i][0], "name": "net" })
                compare(row.signalImage, levels[i][1], "level " + levels[i][0])
                row.destroy()
            }
        }

        function test_busy_indicator_blocks_clicks_except_during_a_broadcast() {
            showCameraList()
            var header = main.basicScreen.header
            main.screenIndicator.message = "Working..."
            verify(main.screenIndicator.visible)
            mouseClick(findChild(header, "tab_About"))
            compare(current().objectName, "CameraListScreen", "clicks are swallowed")
            main.glitem1.isYoutubeStreaming = true
            mouseClick(findChild(header, "tab_About"))
            compare(current().objectName, "AboutScreen", "during a broadcast clicks reach the header")
            main.glitem1.isYoutubeStreaming = false
            main.screenIndicator.message = ""
            verify(!main.screenIndicator.visible)
        }

        function test_confirmation_dialog() {
            var dialog = main.areYouSureScreen
            compare(dialog.textDelete, "Remove Zelvo")
            verify(!dialog.visible)
            var seenVisible = []
            dialog.textMessage = "Delete it?"
            dialog.textDelete = "Delete"
            dialog.removeFunction = function() { seenVisible.push(dialog.visible) }
            dialog.visible = true
            mouseClick(findChild(dialog, "confirmButton"))
            compare(seenVisible, [false], "hidden before the function runs")
            verify(!dialog.visible)

            // The next caller that sets no label sees the last one set.
            dialog.removeFunction = function() { seenVisible.push("cancelled") }
            dialog.visible = true
            compare(findChild(dialog, "confirmButton").textButton, "Delete")
            mouseClick(findChild(dialog, "cancelButton"))
            dialog.removeFunction = function() { seenVisible.push("backdrop") }
            dialog.visible = true
            mouseClick(findChild(dialog, "backdrop"), 5, 5)
            compare(seenVisible, [false])
            verify(dialog.removeFunction === undefined)
        }

        function test_about_contact_us_mail() {
            main.mainStackView.open("qrc:/qml/AboutScreen.qml")
            var before = test_hooks.openedUrls.length
            mouseClick(findChild(current(), "link_Contact Us"))
            compare(test_hooks.openedUrls.length, before + 1)
            var url = test_hooks.openedUrls[test_hooks.openedUrls.length - 1]
            verify(url.indexOf("mailto:") === 0, url)
            verify(url.indexOf("subject=Zelvo%20Desktop%20support") > 0, url)
            verify(url.indexOf("&body=" + encodeURIComponent(zd_profile_manager.getSystemInfo())) > 0, url)
            mouseClick(findChild(current(), "link_Third-Party Licenses"))
            compare(main.loaderSettingsScreen.source, "qrc:/qml/ThirdPartyLicensesScreen.qml")
        }

        function test_remote_view_chain() {
            showCameraList()
            main.glitem1.cameraData = { "id": 77, "camIp": "198.51.100.4" }
            main.basicScreen.header.mapperP2P = mappingMapper

            answer(CloudApiManager.M_GET_P2P_URL, { "result": CloudApiManager.M_ERROR, "message": "no p2p" })
            // The mapping answers later, from the mapper's own thread.
            compare(mappingMapper.asked, ["198.51.100.4"])
            tryVerify(function() { return lastCall() && lastCall().name === CloudApiManager.M_CONNECT_P2P })
            var call = lastCall()
            compare(call.name, CloudApiManager.M_CONNECT_P2P)
            compare(call.data, { "camID": 77, "host": "203.0.113.5", "port": "40001" })
            compare(main.screenIndicator.message, "Requesting video url...")

            answer(CloudApiManager.M_CONNECT_P2P, { "result": CloudApiManager.M_SUCCESS })
            // The relay waits for the camera on the mapped internal port.
            verify(test_hooks.accepts(40001))
            compare(main.glitem1.state, "CameraP2P")
            compare(main.glitem1.videoUrl, "tcp://127.0.0.1:8888")
            compare(main.loaderPlayerScreen.source, "qrc:/qml/PlayerScreen.qml")
            compare(main.screenIndicator.message, "")

            // A player that is open ignores further answers.
            cloud_api_manager.reset()
            answer(CloudApiManager.M_GET_P2P_URL, { "result": CloudApiManager.M_ERROR, "message": "x" })
            compare(cloud_api_manager.calls.length, 0)
            verify(!cloud_api_manager.eventAccepted)
            main.loaderPlayerScreen.source = ""
            main.glitem1.state = "Closed"

            // No router mapping: straight to the restream server.
            main.basicScreen.header.mapperP2P = failingMapper
            answer(CloudApiManager.M_GET_P2P_URL, { "result": CloudApiManager.M_TIMEOUT_ERROR, "message": "t" })
            tryVerify(function() { return lastCall() && lastCall().name === CloudApiManager.M_GET_RESTREAM_SERVER })
            compare(lastCall().data, { "camID": 77 })
            cloud_api_manager.eventAccepted = false
            answer(CloudApiManager.M_CONNECT_P2P, { "result": CloudApiManager.M_ERROR, "message": "r" })
            compare(main.screenIndicator.message, "Starting restream server...")
            compare(lastCall().name, CloudApiManager.M_GET_RESTREAM_SERVER)
            cloud_api_manager.eventAccepted = false
            answer(CloudApiManager.M_GET_RESTREAM_SERVER, { "result": CloudApiManager.M_ERROR, "message": "gone" })
            compare(main.screenIndicator.message, "")
            compare(main.messageShower.item.message, "Failed to connect to Zelvo")
            main.messageShower.source = ""
            cloud_api_manager.eventAccepted = false
            answer(CloudApiManager.M_GET_RESTREAM_SERVER, { "result": CloudApiManager.M_SUCCESS, "restream_url": "rtmp://127.0.0.1/x" })
            compare(main.glitem1.state, "ReStream")
            compare(main.glitem1.videoUrl, "rtmp://127.0.0.1/x")
            main.loaderPlayerScreen.source = ""
            main.glitem1.state = "Closed"

            // A direct P2P address plays at once.
            cloud_api_manager.eventAccepted = false
            answer(CloudApiManager.M_GET_P2P_URL, { "result": CloudApiManager.M_SUCCESS, "p2p_url": "tcp://127.0.0.1:1" })
            compare(main.glitem1.state, "CameraP2P")
            compare(main.glitem1.videoUrl, "tcp://127.0.0.1:1")
            main.loaderPlayerScreen.source = ""
            main.glitem1.state = "Closed"

            // A success without an address opens nothing: the road goes on
            // through the router.
            main.basicScreen.header.mapperP2P = failingMapper
            cloud_api_manager.eventAccepted = false
            answer(CloudApiManager.M_GET_P2P_URL, { "result": CloudApiManager.M_SUCCESS })
            compare(main.glitem1.state, "Closed")
            compare(main.loaderPlayerScreen.source, "")
            tryVerify(function() { return lastCall() && lastCall().name === CloudApiManager.M_GET_RESTREAM_SERVER })
        }

        // The lines `text` takes as plain text in the place and font of `item`.
        function plainLineCount(item, text) {
            var ref = Qt.createQmlObject("import QtQuick 2.15; Text { textFormat: Text.PlainText; wrapMode: Text.WordWrap }",
                                         testRoot)
            ref.width = item.width
            ref.font = item.font
            ref.text = text
            var lines = ref.lineCount
            ref.destroy()
            return lines
        }

        // The cloud's words as written in the header's message box: markup
        // in them is neither rendered nor fetched.
        function test_cloud_messages_show_as_written() {
            var odd = "<h1>a<br>b<br>c &amp; d<img src=\"http://127.0.0.1:9/x.png\">"
            var answers = [
                { "name": CloudApiManager.M_GET_USER, "onList": false },
                { "name": CloudApiManager.M_UNLINK_SHARED_CAMERA, "onList": true },
                { "name": CloudApiManager.M_GET_CAMERA_LIST, "onList": true },
            ]
            for (var i = 0; i < answers.length; ++i) {
                if (answers[i].onList)
                    showCameraList()
                cloud_api_manager.eventAccepted = false
                answer(answers[i].name, { "result": CloudApiManager.M_ERROR, "message": odd })
                var shown = findChild(main.messageShower.item, "messageText")
                verify(shown, "answer " + answers[i].name)
                compare(shown.lineCount, plainLineCount(shown, odd), "answer " + answers[i].name)
                main.messageShower.source = ""
            }
            // The account pages show the cloud's answers in the same box.
            var pages = ["CloudRecordingScreen", "CloudPlanScreen", "SettingsAccountScreen", "ShareCameraSettings"]
            for (var k = 0; k < pages.length; ++k) {
                main.loaderSettingsScreen.source = "qrc:/qml/" + pages[k] + ".qml"
                verify(main.loaderSettingsScreen.item, pages[k])
                main.loaderSettingsScreen.item.showMessage(odd)
                var box = findChild(main.messageShower.item, "messageText")
                verify(box, pages[k])
                compare(box.lineCount, plainLineCount(box, odd), pages[k])
                main.messageShower.source = ""
                main.loaderSettingsScreen.source = ""
            }
        }

        // Stream addresses reach the log with their credentials and keys masked.
        function test_stream_addresses_reach_the_log_masked() {
            showCameraList()
            main.glitem1.cameraData = { "id": 77 }
            test_hooks.takeLogged("")
            answer(CloudApiManager.M_GET_P2P_URL,
                   { "result": CloudApiManager.M_SUCCESS, "p2p_url": "rtsp://admin:S3cret@127.0.0.1:9/live" })
            compare(main.glitem1.state, "CameraP2P")
            compare(test_hooks.takeLogged("p2p url recieved: rtsp://***@127.0.0.1:9/live, play video"), 1)
            main.loaderPlayerScreen.source = ""
            main.glitem1.state = "Closed"
            cloud_api_manager.eventAccepted = false
            answer(CloudApiManager.M_GET_RESTREAM_SERVER,
                   { "result": CloudApiManager.M_SUCCESS, "restream_url": "rtmp://u:S3cret@127.0.0.1:9/app/KEY" })
            compare(main.glitem1.state, "ReStream")
            compare(test_hooks.takeLogged("Restream url recieved: rtmp://***@127.0.0.1:9/app/***"), 1)
            main.loaderPlayerScreen.source = ""
            main.glitem1.state = "Closed"
        }

        SignalSpy { id: cameraListSpy; signalName: "updateCameraList" }

        function test_answers_that_are_ignored_and_list_answers() {
            // Not on the camera list: the chain is left to other screens.
            answer(CloudApiManager.M_GET_P2P_URL, { "result": CloudApiManager.M_ERROR, "message": "x" })
            verify(!cloud_api_manager.eventAccepted)
            compare(cloud_api_manager.calls.length, 0)

            showCameraList()
            cloud_api_manager.eventAccepted = true
            answer(CloudApiManager.M_GET_RESTREAM_SERVER, { "result": CloudApiManager.M_SUCCESS, "restream_url": "u" })
            compare(main.glitem1.state, "Closed", "already accepted by another screen")
            cloud_api_manager.eventAccepted = false
            main.loaderSettingsScreen.source = "qrc:/qml/SettingsAccountScreen.qml"
            answer(CloudApiManager.M_GET_RESTREAM_SERVER, { "result": CloudApiManager.M_SUCCESS, "restream_url": "u" })
            compare(main.glitem1.state, "Closed", "a settings page is open")
            main.loaderSettingsScreen.source = ""

            cameraListSpy.target = main
            cameraListSpy.clear()
            answer(CloudApiManager.M_GET_CAMERA_LIST, { "result": CloudApiManager.M_SUCCESS })
            compare(cameraListSpy.count, 1)
            cloud_api_manager.eventAccepted = false
            answer(CloudApiManager.M_UNLINK_SHARED_CAMERA, { "result": CloudApiManager.M_SUCCESS })
            compare(lastCall().name, CloudApiManager.M_GET_CAMERA_LIST)
            answer(CloudApiManager.M_UNLINK_SHARED_CAMERA, { "result": CloudApiManager.M_ERROR, "message": "denied" })
            compare(main.messageShower.item.message, "denied")
            main.messageShower.source = ""
        }

        function test_header_buttons_and_footer() {
            showCameraList()
            var header = main.basicScreen.header
            mouseClick(findChild(header, "cloudButton"))
            compare(main.screenIndicator.message, "Getting user data...")
            compare(lastCall().name, CloudApiManager.M_GET_USER)
            answer(CloudApiManager.M_GET_USER, { "result": CloudApiManager.M_SUCCESS, "payment": "p", "trial": true,
                                                 "subscription": "s", "cameras": 2, "bonus_hours": 5 })
            var page = main.loaderSettingsScreen.item
            compare(page.objectName, "CloudRecordingScreen")
            compare([page.payment, page.trial, page.subscription, page.cameras, page.bonus_hours, page.onHeader],
                    ["p", true, "s", 2, 5, true])
            compare(main.screenIndicator.message, "")
            main.loaderSettingsScreen.source = ""

            mouseClick(findChild(header, "tab_Demos"))
            compare(current().objectName, "DemoListScreen")
            compare(main.screenIndicator.message, "Load demo list...")
            compare(lastCall().name, CloudApiManager.M_GET_PUBLIC_CAMERA_LIST)
            verify(header.tab(2).pressed && !header.tab(0).pressed)
            main.screenIndicator.message = ""
            mouseClick(findChild(header, "tab_My Zelvo"))
            compare(liveCameraLists(), 1)
            compare(main.stackViewRoot.depth, 1)

            main.newVersionAvaible()
            verify(header.updatePopup.visible)
            main.startUpdate()
            compare(main.loaderUpdate.source, "qrc:/qml/DownloadUpdateScreen.qml")
            main.loaderUpdate.source = ""
            header.updatePopup.visible = false

            zd_profile_manager.rememberCloudLoginAndPassword("demo@zelvo.test", "secret")
            mouseClick(findChild(header, "profileButton"))
            verify(header.profileMenu.visible)
            header.profileMenu.logOut()
            compare(lastCall().name, "cancel", "a running call of the account is cancelled")
            tryCompare(main.stackViewRoot, "busy", false)
            compare(current().objectName, "LoginScreen")
            verify(!header.profileMenu.visible)
            var remembered = zd_profile_manager.getRememberCloudLoginAndPassword()
            verify(!remembered.login, JSON.stringify(remembered))
            verify(!header.tabs.visible, "no tabs on the sign-in screen")

            // The developer entry: only in a non-production build, on the
            // tenth click, and the count starts again.
            var footer = main.basicScreen.footer
            verify(!footer.logoArea.enabled)
            test_hooks.setContextProperty("is_production", 0)
            verify(footer.logoArea.enabled)
            test_hooks.takeLogged("")
            for (var i = 0; i < 9; ++i)
                mouseClick(footer.logoArea)
            compare(main.loaderSettingsScreen.source, "")
            mouseClick(footer.logoArea)
            compare(test_hooks.takeLogged("OPEN DEV MODE"), 1)
            compare(main.loaderSettingsScreen.source, "qrc:/qml/player/InputCameraUrlForm.qml")
            compare(footer.logoClicks, 0)
            test_hooks.setContextProperty("is_production", 1)
            main.loaderSettingsScreen.source = ""

            var before = test_hooks.openedUrls.length
            mouseClick(footer.buyButton)
            compare(test_hooks.openedUrls.length, before + 1)
        }
    }
}
