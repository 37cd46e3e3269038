import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import CppImport 1.0

// The live-streaming screens in the real root window, against the real
// broadcast service and sign-in talking to the simulated video platform,
// and from the player page to the end: a live camera of the simulated
// camera is broadcast into nginx's ingest, goes live with viewers, and is
// stopped from the page.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    property var player: main ? main.glitem1 : null
    readonly property string shownMessageText: main && main.messageShower.item
                                               && main.messageShower.item.message !== undefined
                                               ? main.messageShower.item.message : ""

    SignalSpy { id: camAnswers; signalName: "methodAnswered" }

    TestCase {
        name: "LiveScreens"
        when: windowShown

        function initTestCase() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            main = component.createObject(testRoot)
            verify(main)
            main.anchors.fill = testRoot
            verify(player_test.useWindowOf(testRoot))
            camAnswers.target = cam_manager
            player_test.setStreamingQualities(false)
            player_test.setStreamingSupport(true, true)
        }
        function cleanupTestCase() {
            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }
        function cleanup() {
            if (social_network_manager.browserSignIn)
                social_network_manager.cancelSignIn()
            if (player.state !== "Closed" && !player.needClosePlayerScreen)
                player.closePage(true)
            player.needClosePlayerScreen = false
            player.isYoutubeStreaming = false
            player.isRtmpStreaming = false
            player.state = "Closed"
            player.enabled = false
            main.loaderPlayerScreen.source = ""
            main.youtubeStreamingLoader.source = ""
            main.loaderSettingsScreen.source = ""
            main.messageShower.source = ""
            main.screenIndicator.message = ""
            wait(0)
        }

        function shownMessage() {
            return main.messageShower.item && main.messageShower.item.message !== undefined
                    ? main.messageShower.item.message : ""
        }
        function signInToYoutube() {
            if (social_network_manager.googleAccessToken !== "")
                return
            social_network_manager.openGoogleWebView(true)
            player_test.followSignIn()
            tryVerify(function () { return social_network_manager.googleAccessToken !== "" }, 20000)
            tryVerify(function () { return !social_network_manager.loading }, 20000)
        }
        function typeInto(field, text) {
            testRoot.Window.window.requestActivate()
            field.forceActiveFocus()
            for (var i = 0; i < text.length; ++i)
                keyClick(text.charAt(i))
        }
        function openNewBroadcast() {
            main.youtubeStreamingLoader.setSource("qrc:/qml/ShareVideo/YoutubeStreamingScreen.qml")
            var screen = main.youtubeStreamingLoader.item
            verify(screen)
            return screen
        }

        // The quality slider opens at the best row this computer has; Start
        // stays off while a text is blank or a sign-in runs; the refused
        // characters cannot be typed; without a sign-in Start signs in and
        // the dialog stays.
        function test_new_broadcast_screen() {
            var rows = [[false, "1080p"], [true, "2160p"]]
            for (var i = 0; i < rows.length; ++i) {
                player_test.setStreamingQualities(rows[i][0])
                var s = openNewBroadcast()
                compare(findChild(s, "qualityText").text, rows[i][1])
                main.youtubeStreamingLoader.source = ""
            }
            player_test.setStreamingQualities(false)

            var screen = openNewBroadcast()
            verify(!screen.startButton.enabled)
            typeInto(screen.nameField, "Roof <cam> & \"more\"")
            compare(screen.nameField.text, "Roof cam  more")
            screen.descriptionField.text = "  "
            verify(!screen.startButton.enabled, "a blank description")
            screen.descriptionField.text = "Evening | 100%"
            compare(screen.descriptionField.text, "Evening  100")
            verify(screen.startButton.enabled)

            social_network_manager.logoutYoutube()
            mouseClick(screen.startButton)
            verify(social_network_manager.browserSignIn, "the sign-in starts")
            verify(social_network_manager.loading)
            verify(!screen.startButton.enabled, "off while signing in")
            compare(main.youtubeStreamingLoader.item, screen)
            player_test.followSignIn()
            tryVerify(function () { return social_network_manager.googleAccessToken !== "" }, 20000)
            tryVerify(function () { return screen.startButton.enabled }, 20000)
            compare(player_test.takeQmlWarnings(), [])
        }

        // The channel's live broadcasts: none chosen at first; a broadcast
        // this computer cannot stream at its size is refused and the list
        // stays; "Create New Broadcast" puts the new-broadcast screen in its
        // place.
        function test_broadcast_list() {
            signInToYoutube()
            player_test.addBroadcast("Wide view", "1440p")
            var lists = []
            var got = function (list) { lists.push(list) }
            live_stream_manager.listOfBroadcastsRecieved.connect(got)
            live_stream_manager.getListOfBroadcasts()
            tryVerify(function () { return lists.length === 1 }, 10000)
            live_stream_manager.listOfBroadcastsRecieved.disconnect(got)
            main.youtubeStreamingLoader.setSource("qrc:/qml/ShareVideo/ListOfBroadcastsScreen.qml",
                                                  { "listOfBroadcasts": lists[0] })
            var screen = main.youtubeStreamingLoader.item
            compare(screen.list.count, 1)
            compare(screen.list.currentIndex, -1)
            verify(!screen.startButton.enabled)
            mouseClick(screen.list.itemAtIndex(0))
            compare(screen.list.currentIndex, 0)
            verify(screen.startButton.enabled)
            mouseClick(screen.startButton)
            tryVerify(function () { return shownMessage() !== "" }, 10000)
            compare(shownMessage(),
                    "You can't continue this broadcast. Resolution of the selected broadcast isn't supported.")
            compare(main.youtubeStreamingLoader.item, screen)
            compare(main.screenIndicator.message, "")
            main.messageShower.source = ""
            mouseClick(findChild(screen, "newBroadcastButton"))
            compare(main.youtubeStreamingLoader.item.objectName, "YoutubeStreamingScreen")
            compare(player_test.takeQmlWarnings(), [])
        }

        // The screen no flow opens still loads, and says there is no such camera.
        function test_unreachable_external_camera_screen_loads() {
            main.loaderSettingsScreen.setSource("qrc:/qml/ShareVideo/ExtCamStreamScreen.qml")
            var screen = main.loaderSettingsScreen.item
            verify(screen, "the screen loads")
            compare(screen.objectName, "ExtCamStreamScreen")
            mouseClick(findChild(screen, "startButton"))
            compare(shownMessage(), "External camera not found")
            verify(!findChild(screen, "pauseButton").enabled)
            compare(player_test.takeQmlWarnings(), [])
        }

        // A camera recording as the camera writes it (two lenses with their
        // profile in the stream) of `seconds` at 10 fps: the simulated
        // camera's live stream for as long as a broadcast needs.
        function cameraRecording(seconds) {
            var r90 = 480.0 * 90.0 / 95.0
            var radii = "rad_x=\"" + (r90 / 1920.0) + "\" rad_y=\"" + (r90 / 960.0) + "\""
            function lens(cx) {
                return "<semisphere><geometry units=\"relative\" cx=\"" + cx + "\" cy=\"0.5\" " + radii
                        + "/></semisphere>"
            }
            var profile = "<profile name=\"camera\" scale=\"0.001\"><camera type=\"pano\" phi=\"90\" theta=\"90\"/>"
                    + lens("0.25") + lens("0.75") + "</profile>"
            var work = player_test.tempPath + "/live-source"
            verify(player_test.writeFile(work + "/profile.xml", profile))
            player_test.run("ffmpeg", ["-v", "error", "-y", "-stream_loop", "-1", "-i", player_test.mediaDir + "/dfisheye.mp4",
                                       "-t", String(seconds), "-r", "10", "-an", "-c:v", "libx264", "-preset", "ultrafast",
                                       "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb", "-f",
                                       "h264", work + "/plain.h264"])
            player_test.run(player_test.seiWriter(), [work + "/plain.h264", work + "/sei.h264", "--profile-number", "3",
                                                      "--profile-file", work + "/profile.xml", "--ts-step", "100000"])
            player_test.run("ffmpeg", ["-v", "error", "-y", "-framerate", "10", "-f", "h264", "-i", work + "/sei.h264",
                                       "-c:v", "copy", "-f", "mpegts", work + "/camera.ts"])
            verify(player_test.exists(work + "/camera.ts"))
            return work + "/camera.ts"
        }
        function control(name) {
            var found = findChild(main.glitem1, name)
            verify(found, "no control " + name)
            return found
        }

        // The live camera's page, open and playing.
        function openLiveCamera(port) {
            player.videoUrl = player_test.mediaDir + "/dfisheye.ts"
            player.currentVideoName = "Garden"
            player.cameraData = { "id": 1001, "camIp": "127.0.0.1", "blePassword": "qubex", "port": port }
            player.state = "CameraEvent"
            player.enabled = true
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            cam_manager.callMethod(CamAlg.M_START_LIVE_STREAM, player.cameraData)
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 60000, "the camera plays")
        }
        // How often `text` stands in nginx's log.
        function ingestLogged(text) {
            return player_test.ingestLog().split(text).length - 1
        }

        // The page closes under its open RTMP dialog (the user's way, or
        // dropped when the camera's live start gives up): the dialog goes
        // with it, and a broadcast asked of the closed page (the dialog's
        // start, the item's) starts nothing and opens no connection. A
        // broadcast of an open page shows its controls, and its connection
        // closes when that page is dropped.
        function test_page_closing_under_its_rtmp_dialog_data() {
            return [
                { tag: "closed", drop: false },
                { tag: "dropped", drop: true }
            ]
        }
        function test_page_closing_under_its_rtmp_dialog(row) {
            verify(player_test.startIngest(), "nginx with its RTMP module")
            var port = player_test.startCamera("", true, cameraRecording(60))
            verify(port > 0)
            openLiveCamera(port)
            mouseClick(control("rtmpButton"))
            var dialog = main.loaderSettingsScreen.item
            verify(dialog && dialog.objectName === "RTMPStreamingScreen")
            var closedKey = "closed-" + row.tag
            var openKey = "open-" + row.tag
            dialog.urlField.text = player_test.ingestUrl(closedKey)

            if (row.drop)
                player.dropPage("Network error. Please check internet connection")
            else
                player.closePage(false)
            compare(player.state, "Closed")
            compare(String(main.loaderSettingsScreen.source), "", "the page's dialog went with it")
            main.messageShower.source = ""
            var connections = ingestLogged("client connected")

            // A dialog left over would start nothing, nor would the item.
            main.loaderSettingsScreen.setSource("qrc:/qml/ShareVideo/RTMPStreamingScreen.qml", {})
            dialog = main.loaderSettingsScreen.item
            dialog.urlField.text = player_test.ingestUrl(closedKey)
            mouseClick(dialog.startButton)
            compare(String(main.loaderSettingsScreen.source), "")
            player.startLiveStreamYoutube(player_test.ingestUrl(closedKey), 1280, 720)
            compare(player.state, "Closed")
            verify(!player.streaming)
            verify(player.isRenderStopped(), "nothing of the closed page is rendered")

            // A broadcast of the open page: the first connection nginx sees
            // since the page closed.
            openLiveCamera(port)
            mouseClick(control("rtmpButton"))
            dialog = main.loaderSettingsScreen.item
            dialog.urlField.text = player_test.ingestUrl(openKey)
            mouseClick(dialog.startButton)
            verify(player.isRtmpStreaming)
            tryVerify(function () { return ingestLogged("publish: name='" + openKey + "'") === 1 }, 60000,
                      "the broadcast arrives")
            compare(ingestLogged("client connected") - connections, 1, "connections since the page closed")
            compare(ingestLogged("name='" + closedKey + "'"), 0)
            verify(control("pauseStreamButton").visible, "the broadcast's controls are on screen")

            // Its page dropped, the broadcast's connection closes.
            var disconnections = ingestLogged("disconnect")
            player.dropPage("Network error. Please check internet connection")
            tryVerify(function () { return ingestLogged("disconnect") > disconnections }, 30000, "the connection closes")
            verify(!player.streaming)
            compare(ingestLogged("client connected") - connections, 1)
            compare(player_test.takeLogged(player_test.ingestUrl(openKey)), 0, "the address was logged")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A broadcast whose address cannot be opened ends with the error,
        // and only the broadcast ends: the page of the live camera stays,
        // playing again, with the broadcast's controls gone.
        function test_broadcast_that_cannot_open_its_address_keeps_the_view() {
            var port = player_test.startCamera("", true, cameraRecording(30))
            verify(port > 0)
            player.videoUrl = player_test.mediaDir + "/dfisheye.ts"
            player.currentVideoName = "Garden"
            player.cameraData = { "id": 1001, "camIp": "127.0.0.1", "blePassword": "qubex", "port": port }
            player.state = "CameraEvent"
            player.enabled = true
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            camAnswers.clear()
            cam_manager.callMethod(CamAlg.M_START_LIVE_STREAM, player.cameraData)
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 60000, "the camera plays")

            mouseClick(control("rtmpButton"))
            var screen = main.loaderSettingsScreen.item
            verify(screen && screen.objectName === "RTMPStreamingScreen")
            // Nothing listens on port 1 of this machine: the connection is refused.
            screen.urlField.text = "rtmp://127.0.0.1:1/live/garden"
            mouseClick(screen.startButton)
            verify(player.isRtmpStreaming)
            tryCompare(testRoot, "shownMessageText", "Cannot open output url.", 60000)
            compare(player.state, "CameraEvent")
            verify(!player.needClosePlayerScreen)
            compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
            verify(!player.streaming)
            verify(!control("pauseStreamButton").visible)
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 60000, "the camera plays again")
            var shown = player_test.framesShown(player)
            tryVerify(function () { return player_test.framesShown(player) > shown + 5 }, 30000, "pictures keep coming")
            compare(shownMessage(), "Cannot open output url.")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A broadcast stopped while its ingest has said nothing yet ends with
        // the stop, open and all: nothing of it is heard again (no message,
        // the page stays), and a broadcast started right after reaches a
        // reading ingest at once, with every picture it took and its sound
        // beside them to the end. The window answers throughout. Before, the
        // stopped open waited out its 15 s, the next broadcast queued behind
        // it, and its failure then ended whichever broadcast ran.
        function test_broadcast_stopped_while_its_ingest_is_silent_data() {
            return [{ tag: "libx264", encoder: 1 }, { tag: "library", encoder: 3 }]
        }
        function test_broadcast_stopped_while_its_ingest_is_silent(data) {
            verify(player_test.startIngest(), "nginx with its RTMP module")
            player_test.setStreamingEncoder(data.encoder)
            var port = player_test.startCamera("", true, cameraRecording(60))
            verify(port > 0)
            player.videoUrl = player_test.mediaDir + "/dfisheye.ts"
            player.currentVideoName = "Garden"
            player.cameraData = { "id": 1001, "camIp": "127.0.0.1", "blePassword": "qubex", "port": port }
            player.state = "CameraEvent"
            player.enabled = true
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            cam_manager.callMethod(CamAlg.M_START_LIVE_STREAM, player.cameraData)
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 60000, "the camera plays")
            player_test.startHeartbeat()

            function broadcastTo(url) {
                tryVerify(function () { return control("rtmpButton").visible && control("rtmpButton").enabled }, 60000,
                          "the view plays, ready to broadcast")
                mouseClick(control("rtmpButton"))
                var screen = main.loaderSettingsScreen.item
                verify(screen && screen.objectName === "RTMPStreamingScreen")
                screen.urlField.text = url
                mouseClick(screen.startButton)
                verify(player.isRtmpStreaming)
            }
            var silent = player_test.ingestUrl("silent" + data.tag, true)
            verify(silent !== "")
            broadcastTo(silent)
            // The open waits on the ingest; the user stops a moment later.
            tryVerify(function () { return player_test.silentIngestConnections() === 1 }, 30000, "the ingest is reached")
            var shown = player_test.framesShown(player)
            tryVerify(function () { return player_test.framesShown(player) > shown + 10 }, 30000, "the view plays on")
            compare(shownMessage(), "")
            mouseClick(control("youtubeButton"))
            verify(!player.streaming)
            // The open ends with the stop, well before its own 15 s limit.
            tryVerify(function () { return player_test.silentIngestConnections() === 0 && player_test.outputsEnded() },
                      10000, "the stopped open ends")
            wait(0)
            compare(shownMessage(), "")
            compare(player.state, "CameraEvent")
            compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")

            var key = "again" + data.tag
            broadcastTo(player_test.ingestUrl(key, false))
            var recording = player_test.ingestRecordingOf(key)
            tryVerify(function () { return player_test.fileSize(recording) > 0 }, 10000, "the ingest has the broadcast")
            tryVerify(function () { return player_test.picturesTaken() > 60 }, 60000, "the broadcast goes on")
            verify(player.streaming)
            mouseClick(control("youtubeButton"))
            var taken = player_test.picturesTaken()
            tryVerify(function () { return player_test.outputsEnded() }, 30000, "the broadcast ends")
            taken = Math.max(taken, player_test.picturesTaken())
            var got = player_test.recordingSummary(recording)
            verify(got.vPackets >= taken, got.vPackets + " pictures at the ingest of " + taken)
            verify(got.vRising, "the pictures' times rise")
            verify(got.aPackets > 0, "sound")
            verify(got.aRising, "the sound's times rise")
            verify(Math.abs(got.aEnd - got.vEnd) < 0.5, "sound ends at " + got.aEnd + " s, pictures at " + got.vEnd)
            compare(shownMessage(), "")
            verify(player_test.longestSilenceMs() < 5000, "the window was silent " + player_test.longestSilenceMs() + " ms")
            compare(player_test.takeQmlWarnings(), [])
        }

        // From the player page of a live camera: the broadcast button signs
        // in, a new broadcast is made from
        // the dialog, the camera's view arrives at the ingest as H.264 at the
        // chosen size, the broadcast goes ready, testing, live, the page
        // shows the viewers and the link, and the button stops it all.
        function test_live_camera_broadcast_from_the_player_page() {
            verify(player_test.startIngest(), "nginx with its RTMP module")
            player_test.setLiveTimings(300, 15000, 120000)
            player_test.setViewers(4)
            var port = player_test.startCamera("", true, cameraRecording(40))
            verify(port > 0)
            player.videoUrl = player_test.mediaDir + "/dfisheye.ts"
            player.currentVideoName = "Garden"
            player.cameraData = { "id": 1001, "camIp": "127.0.0.1", "blePassword": "qubex", "port": port }
            player.state = "CameraEvent"
            player.enabled = true
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            camAnswers.clear()
            cam_manager.callMethod(CamAlg.M_START_LIVE_STREAM, player.cameraData)
            tryVerify(function () { return camAnswers.count >= 1 }, 20000)
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 60000, "the camera plays")

            social_network_manager.logoutYoutube()
            mouseClick(control("youtubeButton"))
            compare(main.screenIndicator.message, "Authorization...")
            tryVerify(function () { return social_network_manager.browserSignIn }, 5000)
            player_test.followSignIn()
            // The keys go back to the page under the sign-in's notice.
            tryVerify(function () { return !social_network_manager.browserSignIn }, 30000)
            tryVerify(function () { return main.loaderPlayerScreen.activeFocus }, 5000, "the page has the keys again")
            // The channel's broadcast of the list test is live: a new one all the same.
            tryVerify(function () { return main.youtubeStreamingLoader.item !== null }, 30000, "a streaming dialog")
            if (main.youtubeStreamingLoader.item.objectName === "ListOfBroadcastsScreen")
                mouseClick(findChild(main.youtubeStreamingLoader.item, "newBroadcastButton"))
            compare(main.youtubeStreamingLoader.item.objectName, "YoutubeStreamingScreen")
            var dialog = main.youtubeStreamingLoader.item
            dialog.nameField.text = "Garden live"
            dialog.descriptionField.text = "From the garden"
            dialog.quality.slider.value = 1
            compare(findChild(dialog, "qualityText").text, "720p")
            mouseClick(dialog.startButton)
            compare(String(main.youtubeStreamingLoader.source), "")
            verify(player.isYoutubeStreaming)

            function garden() {
                var all = player_test.platformBroadcasts()
                for (var i = 0; i < all.length; ++i)
                    if (all[i].title === "Garden live")
                        return all[i]
                return { "lifeCycle": "", "seen": [] }
            }
            tryVerify(function () { return garden().lifeCycle === "live" }, 120000, "the broadcast goes live")
            compare(garden().seen, ["created", "ready", "testing", "liveStarting", "live"])
            tryCompare(player.answers, "viewersCount", 4, 20000)
            tryCompare(main.screenIndicator, "message", "", 10000)

            var recording = player_test.ingestRecording()
            tryVerify(function () { return player_test.fileSize(recording) > 50000 }, 60000, recording)
            var streams = player_test.run("ffprobe", ["-v", "error", "-show_entries",
                                                      "stream=codec_name,codec_type,width,height", "-of", "compact",
                                                      recording])
            verify(streams.indexOf("codec_name=h264|codec_type=video|width=1280|height=720") >= 0, streams)
            verify(live_stream_manager.getUrlCurrentStream().indexOf("https://watch.test/watch?v=") === 0)

            // The stop: the broadcast is completed and the output ends.
            mouseClick(control("youtubeButton"))
            tryVerify(function () { return garden().lifeCycle === "complete" }, 20000, "the broadcast is completed")
            tryVerify(function () { return !player.isYoutubeStreaming }, 20000)
            compare(player_test.takeLogged(player_test.streamKey()), 0, "the stream key was logged")
            compare(player_test.takeQmlWarnings(), [])
        }
    }
}
