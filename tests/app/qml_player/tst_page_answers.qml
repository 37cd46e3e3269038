import QtQuick 2.15
import QtTest 1.15
import CppImport 1.0
import "CameraRecording.js" as CameraRecording

// The player page's handling of the services' answers, against the real
// camera front talking to a simulated camera, the real cloud client talking
// to the simulated cloud, and the shell's stand-ins.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    property var player: main ? main.glitem1 : null
    readonly property string shownText: main && main.messageShower.item ? main.messageShower.item.message : ""
    readonly property string clipFile: player_test.mediaDir + "/dfisheye.ts"

    SignalSpy { id: camAnswers; signalName: "methodAnswered" }
    SignalSpy { id: cloudAnswers; signalName: "methodAnswered" }
    SignalSpy { id: outputFailures; signalName: "openOutputError" }
    SignalSpy { id: playedThrough; signalName: "videoFinished" }
    SignalSpy { id: conversionsDone; signalName: "encodingCompited" }

    TestCase {
        name: "PageAnswers"
        when: windowShown

        function initTestCase() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            main = component.createObject(testRoot)
            verify(main)
            camAnswers.target = cam_manager
            cloudAnswers.target = cloud_api_manager
            outputFailures.target = editor_settings
            playedThrough.target = player
            conversionsDone.target = player
        }

        function cleanupTestCase() {
            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }

        function init() {
            camAnswers.clear()
            cloudAnswers.clear()
        }

        // Every test leaves the window as it found it.
        function cleanup() {
            if (player.state !== "Closed" && !player.needClosePlayerScreen)
                player.closePage(true)
            player.needClosePlayerScreen = false
            player.needSetEventMode = false
            player.isYoutubeStreaming = false
            player.isRtmpStreaming = false
            player.state = "Closed"
            player.enabled = false
            player.controls.recording = false
            main.loaderPlayerScreen.source = ""
            main.youtubeStreamingLoader.source = ""
            main.areYouSureScreen.cancel()
            main.messageShower.source = ""
            main.screenIndicator.message = ""
            cam_manager.eventAccepted = false
            cloud_api_manager.eventAccepted = false
            player.answers.busyBoundMs = 60000
            wait(0)
        }

        function openPage(state, cameraData) {
            player.videoUrl = clipFile
            player.currentVideoName = "clip.ts"
            player.cameraData = cameraData || { "id": 0 }
            player.state = state
            player.enabled = true
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            compare(main.loaderPlayerScreen.status, Loader.Ready)
        }

        function shownMessage() {
            return main.messageShower.item ? main.messageShower.item.message : ""
        }

        // The page asked to be closed (closePage), or is closed already.
        function closing() {
            return player.state === "Closed" || player.needClosePlayerScreen
        }

        function liveCamera(port) {
            return { "id": 1001, "camIp": "127.0.0.1", "blePassword": "qubex", "port": port }
        }

        function test_camera_start_answers_data() {
            return [
                { tag: "no response", fault: "hang", media: false, message: "Failed to connect to Zelvo" },
                { tag: "refused", fault: "refuse", media: false, message: "" },
                { tag: "camera error", fault: "", media: false, message: "Error: no IP" },
                { tag: "success", fault: "", media: true, message: null },
                // The item has no broadcast to go on with: the page says so
                // and stays.
                { tag: "success while RTMP streaming", fault: "", media: true, message: null, rtmp: true,
                  notice: "Failed continue stream" },
                // No broadcast was started: the live-stream service answers
                // with an error, which ends the broadcast but keeps the page.
                { tag: "success while YouTube streaming", fault: "", media: true, message: null, youtube: true,
                  notice: "There is no live broadcast to go on with." },
            ]
        }

        // The reconnect's start request: its answer plays the camera's
        // address, or gives the page up with the answer's text.
        function test_camera_start_answers(row) {
            var port = player_test.startCamera(row.fault, row.media)
            verify(port > 0)
            openPage("CameraEvent", liveCamera(port))
            player.isRtmpStreaming = row.rtmp === true
            player.isYoutubeStreaming = row.youtube === true
            main.screenIndicator.message = "Connecting..."
            cam_manager.callMethod(CamAlg.M_START_LIVE_STREAM, player.cameraData)
            tryVerify(function () { return camAnswers.count >= 1 }, 20000)
            var data = camAnswers.signalArguments[0][1]
            // A broadcast that ends at once sends the page back to the camera: a new request.
            verify(cam_manager.eventAccepted || row.youtube === true)
            compare(main.screenIndicator.message, "")
            if (row.message === null) {
                compare(data.result, CamAlg.M_SUCCESS)
                verify(data.url.indexOf("rtsp://127.0.0.1:") === 0, data.url)
                compare(player.state, "CameraEvent")
                verify(player.enabled)
                if (row.notice)
                    tryCompare(testRoot, "shownText", row.notice)
                else
                    compare(shownMessage(), "")
                if (row.youtube)
                    verify(player.needSetEventMode || !player.streaming)
                compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
            } else {
                // A refusal shows the camera's own words.
                var expected = row.message !== "" ? row.message : data.message
                verify(expected !== "" && expected !== undefined)
                compare(shownMessage(), expected)
                compare(player.state, "Closed")
                compare(player.enabled, false)
                compare(String(main.loaderPlayerScreen.source), "")
                verify(row.fault !== "hang" || data.result === CamAlg.M_NO_RESPONSE)
            }
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_taken_or_closed_answers_are_left_alone_data() {
            return [
                { tag: "camera answer already taken", service: "cam", state: "CameraEvent", accepted: true },
                { tag: "camera answer while closed", service: "cam", state: "Closed", accepted: false },
                { tag: "cloud answer already taken", service: "cloud", state: "ReStream", accepted: true },
                { tag: "cloud answer while closed", service: "cloud", state: "Closed", accepted: false },
                // The page asks only in its own live state: a file shown
                // meanwhile is not given up for another screen's answer.
                { tag: "camera answer while a file shows", service: "cam", state: "Video", accepted: false },
                { tag: "cloud answer while a camera plays", service: "cloud", state: "CameraP2P", accepted: false },
            ]
        }

        function test_taken_or_closed_answers_are_left_alone(row) {
            if (row.state !== "Closed")
                openPage(row.state, { "id": 1001 })
            var service = row.service === "cam" ? cam_manager : cloud_api_manager
            service.eventAccepted = row.accepted
            if (row.service === "cam")
                cam_manager.methodAnswered(CamAlg.M_START_LIVE_STREAM, { "result": CamAlg.M_NO_RESPONSE })
            else
                cloud_api_manager.methodAnswered(CloudApiManager.M_GET_RESTREAM_SERVER,
                                                 { "result": CloudApiManager.M_ERROR, "message": "Gone" })
            wait(50)
            compare(player.state, row.state)
            compare(service.eventAccepted, row.accepted, "left for the screen that asked")
            compare(shownMessage(), "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A second answer after the first was taken changes nothing.
        function test_second_answer_ignored() {
            openPage("CameraEvent", { "id": 1001 })
            cam_manager.methodAnswered(CamAlg.M_START_LIVE_STREAM,
                                       { "result": CamAlg.M_ERROR, "message": "Hotspot Error" })
            compare(shownMessage(), "Hotspot Error")
            compare(player.state, "Closed")
            main.messageShower.source = ""
            player.state = "CameraEvent"
            player.enabled = true
            cam_manager.methodAnswered(CamAlg.M_START_LIVE_STREAM, { "result": CamAlg.M_NO_RESPONSE })
            compare(player.state, "CameraEvent")
            compare(shownMessage(), "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A page given up while recording leaves no record running behind
        // its hidden controls.
        function test_give_up_ends_the_record_data() {
            return [
                { tag: "camera error", service: "cam", state: "CameraEvent" },
                { tag: "cloud error", service: "cloud", state: "ReStream" },
            ]
        }

        function test_give_up_ends_the_record(row) {
            openPage(row.state, { "id": 1001 })
            player.controls.recording = true
            player.recordTimer.start()
            if (row.service === "cam")
                cam_manager.methodAnswered(CamAlg.M_START_LIVE_STREAM,
                                           { "result": CamAlg.M_ERROR, "message": "Hotspot Error" })
            else
                cloud_api_manager.methodAnswered(CloudApiManager.M_GET_RESTREAM_SERVER,
                                                 { "result": CloudApiManager.M_ERROR, "message": "Gone" })
            compare(player.state, "Closed")
            verify(!player.recording)
            verify(!player.recordTimer.running)
            compare(player_test.takeQmlWarnings(), [])
        }

        // A success without an address is no way to the picture.
        function test_success_without_address_data() {
            return [ { tag: "camera", service: "cam" }, { tag: "cloud", service: "cloud" } ]
        }

        function test_success_without_address(row) {
            openPage(row.service === "cam" ? "CameraEvent" : "ReStream", { "id": 1001 })
            if (row.service === "cam")
                cam_manager.methodAnswered(CamAlg.M_START_LIVE_STREAM, { "result": CamAlg.M_SUCCESS, "url": "" })
            else
                cloud_api_manager.methodAnswered(CloudApiManager.M_GET_RESTREAM_SERVER,
                                                 { "result": CloudApiManager.M_SUCCESS })
            compare(shownMessage(), "Failed to connect to Zelvo")
            compare(player.state, "Closed")
            compare(player.enabled, false)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_restream_answers_data() {
            return [
                { tag: "success", status: 200, message: null },
                { tag: "service unavailable", status: 503, message: "" },
                { tag: "not found", status: 404, message: "Camera is offline" },
            ]
        }

        function test_restream_answers(row) {
            var id = player_test.restreamCamera(clipFile)
            var path = "/api/users/me/cameras/" + id + "/restream"
            if (row.status !== 200)
                player_test.addCloudFault(path, row.status, row.message)
            openPage("ReStream", { "id": id })
            var before = player_test.cloudRequests(path).length
            cloud_api_manager.callMethod(CloudApiManager.M_GET_RESTREAM_SERVER, { "camID": id })
            tryVerify(function () {
                for (var i = 0; i < cloudAnswers.count; ++i)
                    if (cloudAnswers.signalArguments[i][0] === CloudApiManager.M_GET_RESTREAM_SERVER)
                        return true
                return false
            }, 20000)
            compare(player_test.cloudRequests(path).length, before + 1)
            var data = cloudAnswers.signalArguments[cloudAnswers.count - 1][1]
            verify(cloud_api_manager.eventAccepted)
            if (row.message === null) {
                compare(data.restream_url, clipFile)
                compare(player.state, "ReStream")
                verify(player.enabled)
                compare(shownMessage(), "")
            } else {
                verify(data.result !== CloudApiManager.M_SUCCESS)
                var expected = row.message !== "" ? row.message : data.message
                verify(expected !== "" && expected !== undefined)
                compare(shownMessage(), expected)
                compare(player.state, "Closed")
                compare(player.enabled, false)
                compare(String(main.loaderPlayerScreen.source), "")
            }
            compare(player_test.takeQmlWarnings(), [])
        }

        // Without a USB search in this build, the search answers at once
        // that no camera is attached.
        function test_usb_camera_not_found() {
            openPage("CameraUSB", { "id": 1001 })
            main.screenIndicator.message = "Searching for camera..."
            search_manager.getDevices("ZS0001001")
            tryCompare(main.screenIndicator, "message", "")
            compare(shownMessage(), "Your camera should be connected via USB")
            verify(closing())
            // Not for the page while a settings screen or another state asks.
            cleanup()
            openPage("CameraEvent", { "id": 1001 })
            search_manager.getDevices("ZS0001001")
            wait(100)
            compare(shownMessage(), "")
            compare(player.state, "CameraEvent")
            compare(player_test.takeQmlWarnings(), [])
        }

        // Only the forward the page asked for is its answer, and only once.
        function test_usb_forward_answer_taken_once() {
            openPage("CameraUSB", { "id": 1001 })
            main.screenIndicator.message = "Searching for camera..."
            adb_manager.finishedAdbSignal()
            compare(main.screenIndicator.message, "Searching for camera...")
            search_manager.cameraFound(true, { "adbId": "ZS0001001-usb", "phone_id": "ZS0001001" })
            verify(player.answers.adbAccepted)
            adb_manager.finishedAdbSignal()
            compare(main.screenIndicator.message, "")
            verify(!player.answers.adbAccepted)
            main.screenIndicator.message = "Searching for camera..."
            adb_manager.finishedAdbSignal()
            compare(main.screenIndicator.message, "Searching for camera...")
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_public_list_only_while_open() {
            player.videosList = []
            zd_profile_manager.publicCamListGetted()
            compare(player.videosList.length, 0)
            openPage("Demo", { "id": 0 })
            player.videosList = [{ "title": "stale" }]
            zd_profile_manager.publicCamListGetted()
            compare(player.videosList, zd_profile_manager.getPublicCameraList())
            compare(player_test.takeQmlWarnings(), [])
        }

        // The page is torn down with the window, but never while closed.
        function test_last_window_closed_while_closed() {
            player_test.takeLines()
            qApp.lastWindowClosed()
            wait(50)
            compare(player_test.takeLogged("initDestructor"), 0)
            verify(main.glitem1 !== null)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_back_key_data() {
            return [
                { tag: "recording", recording: true, streaming: false,
                  question: "The recording will be stopped if you will exit", button: "Ok" },
                { tag: "streaming", recording: false, streaming: true,
                  question: "Live streaming on YouTube\nAre you sure that you want interrupt live stream?", button: "Yes" },
                { tag: "plain", recording: false, streaming: false, question: "", button: "" },
            ]
        }

        function test_back_key(row) {
            openPage("CameraP2P", { "id": 1001 })
            player.controls.recording = row.recording
            player.isRtmpStreaming = row.streaming
            main.backClicked()
            var dialog = main.areYouSureScreen
            if (row.question === "") {
                verify(!dialog.visible)
                verify(closing())
                return
            }
            verify(dialog.visible)
            compare(dialog.textMessage, row.question)
            compare(dialog.textDelete, row.button)
            verify(!closing(), "asks before leaving")
            // Back again only dismisses the question.
            main.backClicked()
            verify(!dialog.visible)
            verify(!closing())
            main.backClicked()
            verify(dialog.visible)
            dialog.confirm()
            verify(closing())
            // Leaving ends a running broadcast too.
            if (row.streaming)
                verify(player.needSetEventMode || !player.streaming)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_back_key_ignored_while_disabled() {
            player.enabled = false
            main.backClicked()
            verify(!main.areYouSureScreen.visible)
            compare(player.needClosePlayerScreen, false)
        }

        function test_delete_current_file() {
            openPage("Video", { "id": 0 })
            player.fileIndex = 3
            player.deleteCurrentFile()
            var dialog = main.areYouSureScreen
            verify(dialog.visible)
            compare(dialog.textMessage, "Are you sure you want to delete clip.ts?")
            compare(dialog.textDelete, "Remove")
            dialog.confirm()
            verify(closing())
            compare(main.screenIndicator.message, "Getting file list...")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A Text of the window that shows `text`.
        function textShowing(root, text) {
            for (var i = 0; i < root.children.length; ++i) {
                var child = root.children[i]
                if (child.lineCount !== undefined && child.text === text)
                    return child
                var found = textShowing(child, text)
                if (found)
                    return found
            }
            return null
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

        // Texts from outside (the cloud's message, a file's name) show as
        // written: markup in them is not rendered.
        function test_outside_texts_show_as_written() {
            var odd = "<h1>a<br>b<br>c &amp; d"
            var id = player_test.restreamCamera(clipFile)
            player_test.addCloudFault("/api/users/me/cameras/" + id + "/restream", 404, odd)
            openPage("ReStream", { "id": id })
            cloud_api_manager.callMethod(CloudApiManager.M_GET_RESTREAM_SERVER, { "camID": id })
            tryCompare(player, "state", "Closed", 20000)
            var shown = findChild(main.messageShower.item, "messageText")
            verify(shown)
            compare(shown.lineCount, plainLineCount(shown, odd))
            main.messageShower.source = ""

            openPage("Video", { "id": 0 })
            player.currentVideoName = odd + ".ts"
            player.deleteCurrentFile()
            var question = textShowing(main.areYouSureScreen, main.areYouSureScreen.textMessage)
            verify(question)
            compare(question.lineCount, plainLineCount(question, "Are you sure you want to delete " + odd + ".ts?"))
            main.areYouSureScreen.cancel()
            compare(player_test.takeQmlWarnings(), [])
        }

        // A question the page asked goes away with the page: confirming it
        // later must not act on whatever the page shows by then.
        function test_question_dropped_when_page_closes() {
            openPage("Video", { "id": 0 })
            player.deleteCurrentFile()
            verify(main.areYouSureScreen.visible)
            player.state = "Closed"
            verify(!main.areYouSureScreen.visible)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_delete_key_follows_delete_control() {
            var button = player.answers.findByName(player.controls, "deleteButton")
            var standIn = null
            if (!button)
                button = standIn = Qt.createQmlObject(
                            'import QtQuick 2.15; Item { objectName: "deleteButton" }', player.controls)
            openPage("Video", { "id": 0 })
            main.deleteClicked()
            compare(main.areYouSureScreen.visible, button.enabled && button.visible)
            main.areYouSureScreen.cancel()
            if (standIn) {
                standIn.enabled = false
                main.deleteClicked()
                verify(!main.areYouSureScreen.visible)
                standIn.destroy()
            }
            player.state = "Closed"
            main.deleteClicked()
            verify(!main.areYouSureScreen.visible)
            compare(player_test.takeQmlWarnings(), [])
        }

        // A sign-in given up on the browser screen, and one that fails:
        // "Authorization..." never stays; during a broadcast no message.
        function test_sign_in_ends_data() {
            return [ { tag: "idle", streaming: false }, { tag: "streaming", streaming: true } ]
        }

        function test_sign_in_ends(row) {
            openPage("CameraP2P", { "id": 1001 })
            player.isRtmpStreaming = row.streaming
            main.screenIndicator.message = "Authorization..."
            social_network_manager.setMainState(SocialNetworkManager.MN_LOGIN_FOR_STREAMING)
            compare(social_network_manager.mainState, SocialNetworkManager.MN_LOGIN_FOR_STREAMING)
            social_network_manager.openGoogleWebView(true)
            verify(social_network_manager.browserSignIn)
            social_network_manager.cancelSignIn()
            compare(main.screenIndicator.message, "")
            compare(shownMessage(), "")

            main.screenIndicator.message = "Authorization..."
            player_test.scriptVideoPlatform({ "tokenWithoutAccess": true })
            social_network_manager.openGoogleWebView(true)
            player_test.followSignIn()
            tryCompare(main.screenIndicator, "message", "", 20000)
            player_test.scriptVideoPlatform({})
            if (row.streaming)
                compare(shownMessage(), "")
            else
                verify(shownMessage().indexOf("answer was incomplete") > 0, shownMessage())
            social_network_manager.setMainState(SocialNetworkManager.MN_DEFAULT)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_live_stream_answers() {
            openPage("CameraP2P", { "id": 1001 })
            player.isYoutubeStreaming = true
            live_stream_manager.viewersCountRecieved(7)
            compare(player.answers.viewersCount, 7)

            live_stream_manager.permisionError()
            verify(shownMessage().indexOf("Live stream is not enabled.") === 0)
            var opened = player_test.openedUrls.length
            main.messageShower.item.close()
            compare(player_test.openedUrls.length, opened + 1)
            verify(player_test.openedUrls[opened].indexOf("https://") === 0)

            // A broadcast error ends the broadcast, not the page.
            main.messageShower.source = ""
            live_stream_manager.errorLiveStream("The broadcast quota is exceeded")
            compare(shownMessage(), "The broadcast quota is exceeded")
            verify(player.needSetEventMode || !player.streaming)
            verify(!player.needClosePlayerScreen)
            player.needSetEventMode = false

            main.messageShower.source = ""
            player.isYoutubeStreaming = false
            main.startRTMPStream()
            verify(player.isRtmpStreaming)
            live_stream_manager.streamIsCompleted()
            compare(shownMessage(), "Live stream is completed")
            verify(closing())
            compare(player_test.takeQmlWarnings(), [])
        }

        // Waits on the live-stream service end within their bound.
        function test_live_stream_busy_text_bounded() {
            openPage("CameraP2P", { "id": 1001 })
            player.answers.busyBoundMs = 300
            main.startLiveStream()
            compare(main.screenIndicator.message, "Starting live stream...")
            tryCompare(main.screenIndicator, "message", "", 5000)
            verify(shownMessage() !== "")
            // An answer in time leaves no message behind.
            main.messageShower.source = ""
            main.startLiveStream()
            live_stream_manager.liveStreamIsStarted()
            compare(main.screenIndicator.message, "")
            wait(600)
            compare(shownMessage(), "")
            // Closed: not for this page.
            cleanup()
            main.startLiveStream()
            compare(main.screenIndicator.message, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_encoder_errors() {
            // An output's news is the news of the page that started it: a
            // page that started none neither shows it nor closes, nor
            // reconnects, broadcasting or not.
            for (var rtmp = 0; rtmp < 2; ++rtmp) {
                openPage("CameraP2P", { "id": 1001 })
                player.isRtmpStreaming = rtmp === 1
                editor_settings.openOutputError()
                editor_settings.encodingError()
                compare(shownMessage(), "")
                verify(!closing())
                verify(!player.eventReconnecting)
                compare(player.isRtmpStreaming, rtmp === 1)
                cleanup()
            }

            // Only the cloud recordings' player reports the network.
            openPage("CameraP2P", { "id": 1001 })
            encoder_controller.streamNetworkError()
            compare(shownMessage(), "")
            verify(!closing())
            cleanup()
            openPage("CameraSecurity", { "id": 1001 })
            encoder_controller.streamNetworkError()
            compare(shownMessage(), "Please check your Internet connection")
            verify(closing())
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_finished_output_failing_at_its_end_data() {
            return [
                { tag: "the page that started it", closeFirst: false },
                { tag: "a later page that started nothing", closeFirst: true },
            ]
        }

        // A conversion played through whose file cannot be finished (the
        // disk fills while its end is written). Its failure reaches the page
        // that started it, which says so and closes; when that page has
        // closed first, as the converting screen closes it at the end, and
        // another page has opened since, that page hears nothing and stays.
        function test_finished_output_failing_at_its_end(row) {
            var dir = player_test.tempPath + "/endFails" + (row.closeFirst ? "Later" : "Own")
            verify(CameraRecording.make(player_test, dir + "/rec.ts", 10, 0.5))
            var out = dir + "/movie.mp4"
            player.state = "Encoding"
            player.enabled = true
            playedThrough.clear()
            player.startConvertingVideo(dir + "/rec.ts", out, false, true)
            tryVerify(function () { return playedThrough.count > 0 }, 180000, "the recording played through")

            verify(player_test.boundFileSizes(player_test.fileSize(out)))
            player.stopConverting(true)
            if (row.closeFirst)
                player.state = "Closed"
            outputFailures.clear()
            // The end and its failure run while the window waits: the news
            // comes to whichever page is open next.
            var ended = player_test.outputsEndedUnheard(60000)
            verify(player_test.boundFileSizes(-1))
            verify(ended, "the output ended")
            if (row.closeFirst)
                openPage("Video")
            tryVerify(function () { return outputFailures.count > 0 }, 10000, "the failure is told")
            wait(0)
            if (row.closeFirst) {
                compare(shownMessage(), "")
                verify(!closing())
                compare(player.state, "Video")
            } else {
                compare(shownMessage(), "Cannot open output url.")
                verify(closing())
            }
            compare(player_test.takeQmlWarnings(), [])
        }

        // A finished conversion's view plays on until its file has closed,
        // and stops then. When its page has closed first, as the converting
        // screen closes it at the end, and another page plays meanwhile,
        // that page's view is not the one stopped.
        function test_finished_output_leaves_a_later_page_playing() {
            var dir = player_test.tempPath + "/endsBehindALaterPage"
            verify(CameraRecording.make(player_test, dir + "/rec.ts", 10, 0.5))
            player.state = "Encoding"
            player.enabled = true
            playedThrough.clear()
            conversionsDone.clear()
            player.startConvertingVideo(dir + "/rec.ts", dir + "/movie.mp4", false, true)
            tryVerify(function () { return playedThrough.count > 0 }, 180000, "the recording played through")
            player.stopConverting(true)
            player.state = "Closed"
            // The end runs while the window waits: what it does next comes
            // while the next page is open.
            verify(player_test.outputsEndedUnheard(60000), "the output ended")
            openPage("Video")
            verify(!player.isRenderStopped())
            tryVerify(function () { return conversionsDone.count > 0 }, 10000, "the conversion is done")
            wait(0)
            verify(!player.isRenderStopped(), "the later page's view was stopped")
            compare(player_test.playerSource(player), clipFile)
            compare(player_test.takeQmlWarnings(), [])
        }
    }
}
