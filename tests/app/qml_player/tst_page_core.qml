import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import CppImport 1.0

// The player page's state machine around the real player item: files made
// by ffmpeg, a silent peer, the simulated camera.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    property var g: main ? main.glitem1 : null
    // Every value demoVideoFinished took, in order, and what the play button
    // showed as it took each (the demo opens again right after its end).
    property var finishedValues: []
    property var playingAtFinished: []

    SignalSpy { id: startedSpy; target: g; signalName: "videoStarted" }
    SignalSpy { id: paintedSpy; target: g; signalName: "firstPainted" }
    SignalSpy { id: eofSpy; target: g; signalName: "streamEOF" }
    SignalSpy { id: shownSpy; target: g; signalName: "videoShow" }
    SignalSpy { id: convertedSpy; target: g; signalName: "snapshotConverted" }
    // The window's passes, and the page's 10 ms repaint requests they answer.
    SignalSpy { id: passSpy; target: testRoot.Window.window; signalName: "frameSwapped" }
    SignalSpy { id: tickSpy; signalName: "triggered" }

    Connections {
        target: g
        function onDemoVideoFinishedChanged() {
            testRoot.finishedValues = testRoot.finishedValues.concat([g.demoVideoFinished])
            testRoot.playingAtFinished = testRoot.playingAtFinished.concat([g.playButtonPlaying])
        }
        function onSnapshotTakingChanged() {
            if (g.snapshotTaking && testRoot.closeWhileTaking)
                closeFromOutside.start()
        }
    }
    // Set: the page is given up by its state while it waits for a photo.
    property bool closeWhileTaking: false
    // Whether the close came while the photo was still awaited.
    property bool closedWhileTaking: false
    Timer {
        id: closeFromOutside
        interval: 0
        onTriggered: {
            testRoot.closeWhileTaking = false
            testRoot.closedWhileTaking = g.snapshotTaking
            g.state = "Closed"
        }
    }

    TestCase {
        id: t
        name: "PageCore"
        when: windowShown
        property var component: Qt.createComponent("qrc:/qml/main.qml")

        function media(name) { return player_test.mediaDir + "/" + name }

        function init() {
            compare(component.status, Component.Ready, component.errorString())
            main = component.createObject(testRoot)
            verify(main)
            // Where the player page places the item.
            g.x = 110
            g.y = 56
            g.width = 980
            g.height = 578
            startedSpy.clear()
            paintedSpy.clear()
            eofSpy.clear()
            shownSpy.clear()
            convertedSpy.clear()
            finishedValues = []
            playingAtFinished = []
            closeWhileTaking = false
            closedWhileTaking = false
            player_test.takeLines()
            player_test.takeQmlWarnings()
        }
        function cleanup() {
            if (g && g.state !== "Closed")
                g.closePage(true)
            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }
        function messageText() {
            return main.messageShower.item ? main.messageShower.item.message : ""
        }
        function open(state, url) {
            g.videoUrl = url
            g.currentVideoName = url.substring(url.lastIndexOf("/") + 1)
            g.state = state
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            compare(g.enabled, true)
        }

        function test_video_plays_then_pauses_at_its_end() {
            // A camera recording: its stream says which lens made it.
            open("Video", media("sei/dfisheye_sei.ts"))
            compare(g.currentVideoPath, media("sei/dfisheye_sei.ts"))
            compare(player_test.playerSource(g), media("sei/dfisheye_sei.ts"))
            verify(g.blackScreen.visible, "nothing stale while it opens")
            verify(g.loading)

            tryVerify(function () { return startedSpy.count > 0 }, 20000)
            tryVerify(function () { return paintedSpy.count > 0 }, 20000)
            tryCompare(g, "playing", true)
            verify(g.playButtonPlaying)
            verify(g.updateFrameTimer.running)
            compare(g.blackScreen.visible, false)
            compare(g.loading, false)
            compare(player_test.takeLogged("New player state: Video"), 1)
            // The play button follows the item's own pause.
            g.hitPause()
            compare(g.playButtonPlaying, false)
            g.hitPause()
            compare(g.playButtonPlaying, true)

            // The three-second file ends: paused, nothing drawn, not replayed.
            tryVerify(function () { return eofSpy.count > 0 }, 20000)
            verify(g.isPaused())
            verify(g.isRenderStopped())
            compare(g.playButtonPlaying, false)
            compare(g.state, "Video")
            wait(300)
            verify(g.isRenderStopped())

            g.closePage(false)
            compare(g.state, "Closed")
            compare(g.enabled, false)
            compare(String(main.loaderPlayerScreen.source), "")
            verify(!g.updateFrameTimer.running)
            // The next page waits for its own pictures and reconnects anew.
            open("Snapshot", media("equirect.jpg"))
            compare(g.playing, false)
            compare(g.eventReconnecting, false)
        }

        // A photo reports its end at every pass. Such a report still on its
        // way when the page opens a recording is the photo's: the recording
        // plays on, and the first press of pause holds it where it is
        // (taken as the recording's end, it stopped the picture, and that
        // press played the recording again from its start).
        function test_late_news_of_the_photo_before_is_not_the_recordings() {
            open("Snapshot", media("equirect.jpg"))
            tryVerify(function () { return eofSpy.count > 1 }, 20000, "the photo reports its end at every pass")
            // Drawn now, a pass reports the end once more; that report is
            // still queued when the page opens the recording.
            grabImage(g)
            var ends = eofSpy.count
            g.closePage(false)
            open("Video", media("sei/dfisheye_sei.ts"))
            tryVerify(function () { return g.playing && !g.blackScreen.visible }, 30000, "the recording shows")
            var start = g.getCurrentTime()
            tryVerify(function () { return g.getCurrentTime() > start + 0.3 }, 20000, "the recording plays")
            compare(eofSpy.count, ends, "the recording has not ended")
            verify(!g.isRenderStopped())
            var button = g.answers.findByName(g.controls, "playPauseButton")
            compare(button.glyph, "\u2759\u2759")
            var before = g.getCurrentTime()
            mouseClick(button)
            verify(g.isPaused())
            verify(!g.isRenderStopped())
            compare(button.glyph, "\u25B6")
            verify(g.getCurrentTime() >= before, "held at " + before + ", not from the start: " + g.getCurrentTime())
        }

        // The play button shows what the page does, also for a file that
        // never reports videoStarted.
        function test_play_button_follows_the_file() {
            open("EquirectangularVideo", media("equirect.mp4"))
            var button = g.answers.findByName(g.controls, "playPauseButton")
            tryVerify(function () { return paintedSpy.count > 0 }, 20000)
            verify(g.playing)
            verify(!g.isPaused())
            compare(g.playButtonPlaying, true)
            compare(button.glyph, "\u2759\u2759")
            g.hitPause()
            compare(button.glyph, "\u25B6")
        }

        function test_demo_starts_again_at_its_end() {
            open("Demo", media("equirect.mp4"))
            compare(g.currentVideoPath, media("equirect.mp4"))
            tryCompare(g, "playing", true, 20000)
            tryVerify(function () { return paintedSpy.count > 0 }, 20000)
            var shown = shownSpy.count
            tryVerify(function () { return eofSpy.count > 0 }, 20000)
            compare(finishedValues[0], true)
            compare(playingAtFinished[0], false)
            // The same demo opens again and is shown.
            compare(player_test.playerSource(g), media("equirect.mp4"))
            tryVerify(function () { return shownSpy.count > shown }, 20000)
            compare(g.state, "Demo")
            verify(!g.isPaused())
            verify(!g.isRenderStopped())
        }

        function test_next_on_the_last_demo_plays_the_first() {
            g.videosList = [{ "title": "Sea", "video_url": media("equirect.mp4") },
                            { "title": "Hall", "video_url": media("dfisheye.mp4") }]
            g.currentVideoDemo = 1
            open("Demo", media("dfisheye.mp4"))
            tryCompare(g, "playing", true, 20000)
            // The next control steps the list; the page plays what it names.
            g.controls.step(true)
            compare(g.currentVideoDemo, 0)
            compare(g.currentVideoPath, media("equirect.mp4"))
            compare(player_test.playerSource(g), media("equirect.mp4"))
            compare(g.state, "Demo")
            compare(g.enabled, true)
            compare(g.playing, false)
            tryCompare(g, "playing", true, 20000)
            g.controls.step(false)
            compare(g.currentVideoDemo, 1)
            compare(player_test.playerSource(g), media("dfisheye.mp4"))
        }

        // A file that cannot be played, opened as the gallery opens it, ends
        // with the message and the way back, not an endless "Loading".
        function test_a_file_that_is_no_video_ends_with_a_message_data() {
            return [
                { tag: "text named .mp4", state: "Video", file: "not_media.mp4" },
                { tag: "random bytes named .ts", state: "Video", file: "noise.ts", noise: true },
                { tag: "text named .mp4, equirectangular", state: "EquirectangularVideo", file: "not_media.mp4" },
            ]
        }
        function test_a_file_that_is_no_video_ends_with_a_message(row) {
            var path = media(row.file)
            if (row.noise) {
                path = player_test.videoFolder + "/" + row.file
                // The same bytes every run, from a fixed key: fresh random
                // bytes now and then read as a raw H.263 picture (about one
                // file in forty), which is a video to the player.
                player_test.run("sh", ["-c", "mkdir -p \"$(dirname \"$1\")\" && head -c 262144 /dev/zero"
                                       + " | openssl enc -aes-128-ctr -nosalt -K 00000000000000000000000000000001"
                                       + " -iv 00000000000000000000000000000000 > \"$1\"", "sh", path])
                compare(player_test.fileSize(path), 262144)
            }
            var errors = 0
            var counter = function () { ++errors }
            g.openInputError.connect(counter)
            try {
                open(row.state, path)
                tryCompare(g, "state", "Closed", 20000)
                compare(messageText(),
                        "This file cannot be played: it is not a video this program can open, or it is damaged.")
                compare(g.enabled, false)
                compare(g.loading, false)
                compare(String(main.loaderPlayerScreen.source), "")
                verify(g.isRenderStopped())
                compare(startedSpy.count, 0)
                // Told once: the file is not opened again behind the message.
                wait(500)
                compare(errors, 1)
            } finally {
                g.openInputError.disconnect(counter)
            }
        }

        // A camera address that takes the connection and never sends a
        // picture: given up within the camera's bound with what failed, a
        // retry that opens it again, and the header's way back.
        function test_silent_camera_is_given_up_with_a_retry() {
            g.cameraData = { "id": 0 }
            open("CameraP2P", player_test.silentPeerUrl())
            var panel = findChild(g, "openFailure")
            verify(!panel.visible)
            verify(g.loading)
            tryCompare(panel, "visible", true, 30000)
            compare(findChild(g, "openFailureText").text,
                    "The camera cannot be reached: its video did not start. Check that the camera is on and connected, then try again.")
            compare(g.loading, false)
            compare(findChild(g, "loadingIndicator").visible, false)
            compare(g.state, "CameraP2P")
            verify(g.isRenderStopped(), "no more attempts behind the message")
            compare(player_test.takeLogged("no picture from the camera, given up"), 1)

            g.cameraBoundMs = 500
            mouseClick(findChild(g, "retryButton"))
            verify(!panel.visible)
            verify(g.loading)
            verify(!g.isRenderStopped())
            compare(player_test.playerSource(g), player_test.silentPeerUrl())
            tryCompare(panel, "visible", true, 30000)

            var close = findChild(main, "closeButton")
            verify(close.visible)
            mouseClick(close)
            compare(g.state, "Closed")
            compare(String(main.loaderPlayerScreen.source), "")
        }

        function test_silent_demo_closes_with_network_error() {
            var url = player_test.silentPeerUrl()
            verify(url !== "")
            open("Demo", url)
            verify(g.loading)
            var label = findChild(g, "loadingText")
            verify(label.visible)
            compare(label.text, "Loading.")
            tryCompare(label, "text", "Loading..", 3000)
            tryCompare(label, "text", "Loading...", 3000)
            tryCompare(label, "text", "Loading.", 3000)
            compare(g.state, "Demo", "not before its five seconds")
            tryCompare(g, "state", "Closed", 8000)
            compare(messageText(), "Network error. Please check internet connection")
            compare(g.enabled, false)
            compare(String(main.loaderPlayerScreen.source), "")
            compare(startedSpy.count, 0)
        }

        function test_lost_frames_restart_the_live_stream() {
            // The camera streams for real: the restart's answer is played.
            verify(player_test.startCamera("", true) > 0)
            g.cameraData = { "id": 0, "camIp": "127.0.0.1", "blePassword": "qubex" }
            // A source that never ends by itself: only the signals count.
            open("CameraEvent", player_test.silentPeerUrl())
            for (var i = 0; i < 49; ++i)
                g.framesLost()
            compare(g.eventReconnecting, false, "49 within the window are not enough")
            g.framesLost()
            verify(g.eventReconnecting)
            verify(g.blackScreen.visible)
            compare(g.state, "CameraEvent")
            tryVerify(function () { return player_test.cameraCalls().indexOf("startLiveStream") >= 0 }, 20000)
            // A reconnect under way is not started again.
            var calls = player_test.cameraCalls().length
            for (i = 0; i < 60; ++i)
                g.framesLost()
            compare(player_test.cameraCalls().length, calls)
            // The camera's live address plays and the reconnect is over.
            tryVerify(function () { return player_test.playerSource(g).indexOf("rtsp://127.0.0.1:") === 0 }, 20000)
            tryCompare(g, "eventReconnecting", false, 30000)
            tryCompare(g, "playing", true)
            compare(g.state, "CameraEvent")
            compare(player_test.cameraCalls().length, calls)
        }

        function test_lost_frames_spread_over_windows_are_forgiven() {
            open("CameraP2P", player_test.silentPeerUrl())
            for (var i = 0; i < 40; ++i)
                g.framesLost()
            tryCompare(g, "framesLosted", 0, 5000)
            for (i = 0; i < 40; ++i)
                g.framesLost()
            compare(g.eventReconnecting, false)
        }

        function test_live_source_that_ends_is_opened_again() {
            open("PlayingURL", media("sei/dfisheye_sei.ts"))
            tryCompare(g, "playing", true, 20000)
            var started = startedSpy.count
            tryVerify(function () { return eofSpy.count > 0 }, 20000)
            tryVerify(function () { return startedSpy.count > started }, 20000)
            compare(g.eventReconnecting, false)
            compare(g.state, "PlayingURL")
            compare(player_test.playerSource(g), media("sei/dfisheye_sei.ts"))
        }

        // What a live source that shows no picture in time leads to.
        function test_no_picture_in_time_by_state() {
            verify(player_test.startCamera("", false) > 0)
            var silent = player_test.silentPeerUrl()
            var cases = [
                { state: "ReStream", closed: true, message: "Failed to connect to Zelvo" },
                // The broadcast of a restream given up ends with the page,
                // and so does its busy text.
                { state: "ReStream", streaming: true, busy: "Starting live stream...", closed: true,
                  message: "Failed to connect to Zelvo" },
                // Given up with a retry; the retry asks the camera again.
                { state: "CameraEvent", closed: false, failure: true, cameraCall: true },
                { state: "CameraEvent", streaming: true, closed: false, cameraCall: false },
            ]
            for (var i = 0; i < cases.length; ++i) {
                var c = cases[i]
                var calls = player_test.cameraCalls().length
                main.messageShower.source = ""
                g.cameraData = { "id": 0, "camIp": "127.0.0.1", "blePassword": "qubex" }
                open(c.state, silent)
                if (c.streaming)
                    g.isRtmpStreaming = true
                if (c.busy)
                    main.screenIndicator.message = c.busy
                g.disconnectTimer.interval = 300
                if (c.closed) {
                    tryCompare(g, "state", "Closed", 5000)
                    compare(messageText(), c.message, c.state)
                    compare(g.enabled, false)
                    compare(String(main.loaderPlayerScreen.source), "")
                    verify(g.isRenderStopped())
                    compare(g.streaming, false, "streaming " + !!c.streaming)
                    compare(main.screenIndicator.message, "")
                } else if (c.cameraCall) {
                    if (c.failure) {
                        tryCompare(findChild(g, "openFailure"), "visible", true, 5000)
                        compare(player_test.cameraCalls().length, calls, "asked again only by the retry")
                        mouseClick(findChild(g, "retryButton"))
                    }
                    tryVerify(function () { return player_test.cameraCalls().length > calls }, 20000, c.state)
                    compare(player_test.cameraCalls()[calls], "startLiveStream")
                    // This camera has no picture to give: its refusal ends the page.
                    tryCompare(g, "state", "Closed", 20000)
                } else {
                    wait(1000)
                    compare(player_test.cameraCalls().length, calls, "a broadcast keeps its source")
                    compare(g.state, c.state)
                }
                g.isRtmpStreaming = false
                g.closePage(true)
                compare(g.state, "Closed")
                g.disconnectTimer.interval = 20000
                wait(0)
            }
        }

        // The search for a USB camera ends the busy text with its answer
        // or, when it never answers, with its time-out.
        function test_usb_search_ends_with_a_message_data() {
            return [{ tag: "answered", answers: true }, { tag: "silent", answers: false }]
        }
        function test_usb_search_ends_with_a_message(row) {
            player_test.setUsbSearchAnswers(row.answers)
            try {
                open("CameraUSB", player_test.silentPeerUrl())
                g.usbSearchTimeout.interval = 300
                // The camera's stream ends: the camera is looked for again.
                g.streamEOF()
                compare(main.screenIndicator.message, "Searching for camera...")
                tryCompare(main.screenIndicator, "message", "", 5000)
                compare(messageText(), "Your camera should be connected via USB")
                compare(g.state, "Closed")
                compare(g.enabled, false)
            } finally {
                player_test.setUsbSearchAnswers(true)
            }
        }

        // A screen that gives the page up by its state alone (the gallery's
        // conversion time-out) leaves nothing running.
        function test_closed_from_outside_winds_down() {
            open("Video", media("dfisheye.ts"))
            tryCompare(g, "playing", true, 20000)
            g.eventReconnecting = true
            main.loaderPlayerScreen.source = ""
            g.state = "Closed"
            compare(g.enabled, false)
            compare(g.visible, false)
            verify(!g.updateFrameTimer.running)
            verify(g.isRenderStopped())
            compare(g.loading, false)
            // A page opened without naming what it shows stays closed.
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            compare(g.enabled, false)
            compare(g.loading, false)
            main.loaderPlayerScreen.source = ""
            // Late news of the closed source changes nothing.
            g.videoStarted()
            g.videoShow()
            compare(g.playing, false)
            verify(!g.updateFrameTimer.running)
        }

        // The converting screen gives the page up by its state when the
        // conversion has ended: the render timer the conversion started
        // stops with it.
        function test_conversion_end_stops_the_render_timer() {
            g.videoUrl = media("dfisheye.ts")
            g.state = "PrepareConverting"
            g.playerScreenOpened()
            tryVerify(function () { return paintedSpy.count > 0 }, 20000)
            // What the converting screen does on Convert and at the end.
            g.stopVideo(false)
            compare(g.state, "Closed")
            g.state = "Encoding"
            g.videoStarted()
            verify(g.updateFrameTimer.running)
            verify(g.playing)
            g.stopConverting(true)
            g.state = "Closed"
            verify(!g.updateFrameTimer.running)
            compare(g.playing, false)
            compare(g.loading, false)
        }

        // A camera page given up from outside (a refused restart) while
        // recording: the record ends with the page.
        function test_record_ends_with_a_page_closed_from_outside() {
            // The camera's own recording, long enough to outlast the test.
            var clip = player_test.tempPath + "/core-camera.ts"
            player_test.run("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-stream_loop", "6",
                                       "-i", media("sei/dfisheye_sei.ts"), "-c", "copy", "-f", "mpegts", clip])
            var url = player_test.startRtspCamera(clip)
            verify(url !== "")
            open("CameraP2P", url)
            g.currentVideoName = "cam"
            tryCompare(g, "playing", true, 30000)
            g.controls.toggleRecord()
            verify(g.recording)
            verify(g.recordTimer.running)
            main.loaderPlayerScreen.source = ""
            g.state = "Closed"
            compare(g.recording, false)
            verify(!g.recordTimer.running)
            // The item's recorder itself has stopped, not only the button.
            compare(player_test.takeLogged("void RecorderController::stopRecord(bool) true"), 1)
            // The next page starts without a record.
            open("CameraP2P", url)
            compare(g.recording, false)
        }

        // The restream of a cloud camera ends: the page asks the cloud
        // for the restream again and plays its answer.
        function test_restream_that_ends_is_asked_for_again() {
            var clip = media("sei/dfisheye_sei.ts")
            var id = player_test.restreamCamera(clip)
            var path = "/api/users/me/cameras/" + id + "/restream"
            g.cameraData = { "id": id }
            var before = player_test.cloudRequests(path).length
            open("ReStream", clip)
            tryCompare(g, "playing", true, 20000)
            var started = startedSpy.count
            tryVerify(function () { return eofSpy.count > 0 }, 20000)
            tryVerify(function () { return player_test.cloudRequests(path).length > before }, 20000)
            tryVerify(function () { return startedSpy.count > started }, 20000)
            compare(g.eventReconnecting, false)
            compare(g.state, "ReStream")
            compare(player_test.playerSource(g), clip)
        }

        // The converting screen opens a recording: it holds its first
        // picture, shown for the framing, and leaving the state closes the
        // page.
        function test_prepare_converting_holds_the_first_picture() {
            g.videoUrl = media("dfisheye.ts")
            g.state = "PrepareConverting"
            g.playerScreenOpened()
            tryVerify(function () { return paintedSpy.count > 0 }, 20000)
            verify(g.isPaused())
            verify(!g.isRenderStopped())
            verify(g.updateFrameTimer.running)
            compare(g.state, "PrepareConverting")
            g.stopVideo(false)
            compare(g.state, "Closed")
            compare(g.enabled, false)
            verify(!g.updateFrameTimer.running)
        }

        function test_jts_photo_is_converted() {
            var jts = player_test.tempPath + "/core/shot.jts"
            var jpg = player_test.tempPath + "/core/shot.jpg"
            verify(player_test.copyFile(media("equirect.jpg"), jts))
            g.videoUrl = jts
            g.currentVideoName = "shot.jts"
            g.state = "ConvertingSnapshot"
            g.playerScreenOpened()
            tryVerify(function () { return convertedSpy.count > 0 }, 20000)
            compare(convertedSpy.count, 1)
            verify(player_test.exists(jpg))
            verify(player_test.fileSize(jpg) > 0)
            compare(g.state, "Closed")
            compare(g.enabled, false)
            compare(messageText(), "")
        }

        // The gallery gives a photo conversion up (its time-out) while the
        // page waits for the photo: the wait ends with the page.
        function test_photo_wait_ends_with_a_page_closed_from_outside() {
            var jts = player_test.tempPath + "/wait/shot.jts"
            verify(player_test.copyFile(media("equirect.jpg"), jts))
            g.videoUrl = jts
            g.currentVideoName = "shot.jts"
            g.state = "ConvertingSnapshot"
            closeWhileTaking = true
            g.playerScreenOpened()
            tryCompare(g, "state", "Closed", 30000)
            tryCompare(g, "snapshotTaking", false, 30000)
            if (!closedWhileTaking)
                skip("the photo came before the close")
            // Ended by the close, not by the item's own time-out.
            compare(player_test.takeLogged("did not come in"), 0)
            compare(convertedSpy.count, 0)
            compare(g.enabled, false)
        }

        // The gallery takes the photo over while the page closes (as its
        // screen does): the page opens again on the written picture.
        function test_converted_photo_is_handed_over() {
            var jts = player_test.tempPath + "/handover/shot.jts"
            var jpg = player_test.tempPath + "/handover/shot.jpg"
            verify(player_test.copyFile(media("equirect.jpg"), jts))
            function takeOver() {
                g.currentVideoName = "shot.jpg"
                g.videoUrl = jpg
                g.state = "Snapshot"
                main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            }
            g.snapshotConverted.connect(takeOver)
            try {
                g.videoUrl = jts
                g.currentVideoName = "shot.jts"
                g.state = "ConvertingSnapshot"
                g.playerScreenOpened()
                tryVerify(function () { return convertedSpy.count > 0 }, 20000)
            } finally {
                g.snapshotConverted.disconnect(takeOver)
            }
            compare(convertedSpy.count, 1)
            compare(g.state, "Snapshot")
            compare(g.enabled, true)
            compare(player_test.playerSource(g), jpg)
            tryCompare(g, "playing", true, 20000)
            tryCompare(g, "loading", false, 20000)
            verify(g.updateFrameTimer.running)
            // The photo's own first picture takes nothing again.
            wait(500)
            compare(convertedSpy.count, 1)
            compare(g.state, "Snapshot")
        }

        // Passes of the window while the page asks for `ticks` repaints.
        function passesOver(ticks) {
            passSpy.clear()
            tickSpy.clear()
            tryVerify(function () { return tickSpy.count >= ticks }, 60000, "the page's repaint timer runs")
            return passSpy.count
        }
        // Passes of the window per picture taken, over `pictures` pictures.
        // A busy machine makes some come too late: the player drops them,
        // in the pass that was due to show them.
        function passesPerPicture(pictures) {
            passSpy.clear()
            var first = player_test.framesTaken(g)
            tryVerify(function () { return player_test.framesTaken(g) >= first + pictures }, 60000, "pictures are shown")
            return passSpy.count / (player_test.framesTaken(g) - first)
        }
        function drag(fromX, fromY, toX, toY) {
            mousePress(g, fromX, fromY)
            mouseMove(g, (fromX + toX) / 2, (fromY + toY) / 2, -1, Qt.LeftButton)
            mouseMove(g, toX, toY, -1, Qt.LeftButton)
            mouseRelease(g, toX, toY)
        }

        // The page asks the window for a repaint every 10 ms; the window
        // draws only what changed: one pass per picture while playing (the
        // timeline included), a drag at once, and nothing for a paused view
        // or a photo already shown.
        function test_window_draws_only_what_changed() {
            var clip = player_test.tempPath + "/long.mp4"
            player_test.run("ffmpeg", ["-v", "error", "-y", "-stream_loop", "9", "-i", media("dfisheye.mp4"),
                                       "-c", "copy", clip])
            verify(player_test.exists(clip))
            tickSpy.target = g.updateFrameTimer
            open("Video", clip)
            tryVerify(function () { return paintedSpy.count > 0 && g.playing && !g.loading }, 20000)
            // The timeline moves with the pictures, in their passes.
            var perPicture = passesPerPicture(60)
            console.log("playing page: " + perPicture.toFixed(2) + " passes per picture")
            verify(perPicture <= 1.1, perPicture + " passes per picture while playing")

            g.hitPause()
            verify(g.isPaused())
            // What the pause itself changed on the page is drawn first.
            passesOver(20)
            var paused = passesOver(100)
            console.log("paused page: " + paused + " passes over 100 repaint requests")
            verify(paused <= 3, paused + " passes over 100 repaint requests while paused")

            var before = JSON.stringify(player_test.viewState(g))
            passSpy.clear()
            drag(400, 300, 480, 340)
            tryVerify(function () { return passSpy.count > 0 && JSON.stringify(player_test.viewState(g)) !== before },
                      5000, "a drag of the paused view is drawn")
            passesOver(20)
            paused = passesOver(100)
            verify(paused <= 3, paused + " passes over 100 repaint requests after the drag")

            var held = g.getCurrentTime()
            g.hitPause()
            verify(!g.isPaused())
            tryVerify(function () { return g.getCurrentTime() > held + 0.3 }, 15000, "plays on from " + held)
            perPicture = passesPerPicture(30)
            verify(perPicture <= 1.1, perPicture + " passes per picture after resuming")

            g.closePage(false)
            paintedSpy.clear()
            open("Snapshot", media("equirect.jpg"))
            tryVerify(function () { return paintedSpy.count > 0 && !g.loading }, 20000)
            passesOver(20)
            var photo = passesOver(100)
            verify(photo <= 3, photo + " passes over 100 repaint requests for a photo")
            tickSpy.target = null
        }
    }
}
