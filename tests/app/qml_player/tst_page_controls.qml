import QtQuick 2.15
import QtTest 1.15
import CppImport 1.0

// The player's controls in the real root window around the real camera
// player item: which show in each state, what they refuse and what they do
// with a live camera served over RTSP on loopback.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    property var player: null

    readonly property var allControls: ["snapshotButton", "recordButton", "playPauseButton", "previousButton",
        "nextButton", "speedButton", "cropButton", "fullScreenButton", "deleteButton", "shareButton", "soundButton",
        "microphoneButton", "youtubeButton", "rtmpButton", "pauseStreamButton", "goLiveButton", "liveBadge",
        "liveTime", "viewersCount"]

    // Drives the item as the page's render timer does, for as long as a
    // test plays a source.
    Timer {
        id: renderDriver
        interval: 10
        repeat: true
        onTriggered: {
            if (!player)
                return
            if (!player.initialized)
                player.initialize()
            if (player.isRenderStopped())
                return
            player.renderInMyContext()
            lib360utils.updateWin()
        }
    }

    SignalSpy {
        id: listSpy
        target: gallery_manager
        signalName: "galleryListRecieved"
    }

    SignalSpy {
        id: updateListSpy
        signalName: "updateCameraList"
    }

    SignalSpy {
        id: startedSpy
        signalName: "firstPainted"
    }

    TestCase {
        id: testCase
        name: "PageControls"
        when: windowShown
        property var component: Qt.createComponent("qrc:/qml/main.qml")

        function control(name) {
            var found = findChild(player, name)
            verify(found, "no control " + name)
            return found
        }
        function shownMessage() {
            var item = main.messageShower.item
            return item ? item.message : ""
        }
        function closeMessage() {
            main.messageShower.source = ""
        }
        // The bar's rows place their buttons (or the items holding them)
        // at the next polish.
        function settleRows(item) {
            for (var p = item.parent; p; p = p.parent)
                if (isPolishScheduled(p))
                    waitForItemPolished(p)
        }
        function click(name) {
            var c = control(name)
            verify(c.visible, name + " is hidden")
            settleRows(c)
            mouseClick(c)
        }
        // The page as a screen leaves it before opening it, minus the
        // source: nothing plays.
        function setPage(state, options) {
            options = options || {}
            player.isYoutubeStreaming = !!options.youtube
            player.isRtmpStreaming = !!options.rtmp
            player.sharedData = options.shared || {}
            player.settingsData = options.settings || {}
            player.securityTimeLine.visibleLiveIndicator = !!options.liveBadge
            player.securityTimeLine.visibleGoToLiveButton = !!options.goLive
            player.playing = options.playing === undefined ? true : options.playing
            player.state = state
            player.enabled = state !== "Closed"
        }

        function init() {
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            main = component.createObject(testRoot)
            verify(main)
            player = main.glitem1
            player.x = 0
            player.y = 56
            player.width = 1200
            player.height = 560
            startedSpy.target = player
            startedSpy.clear()
        }
        function cleanup() {
            renderDriver.stop()
            if (player) {
                player.stopRecording()
                player.stopRender()
                player.enabled = false
                player.state = "Closed"
            }
            startedSpy.target = null
            player = null
            if (main)
                main.destroy()
            main = null
            wait(0)
        }

        function test_visible_controls_per_state_data() {
            var camera = ["soundButton", "recordButton", "snapshotButton", "youtubeButton", "rtmpButton",
                          "fullScreenButton"]
            var broadcast = ["pauseStreamButton", "liveTime", "fullScreenButton"]
            var fileControls = ["playPauseButton", "previousButton", "nextButton", "soundButton", "fullScreenButton"]
            return [
                { tag: "CameraEvent", state: "CameraEvent", shown: camera.concat(["microphoneButton"]) },
                { tag: "CameraEvent shared", state: "CameraEvent", shared: { is_shared: true },
                  shown: ["soundButton", "fullScreenButton"] },
                { tag: "CameraEvent shared with recording", state: "CameraEvent",
                  shared: { is_shared: true, record_video: true },
                  shown: ["soundButton", "recordButton", "snapshotButton", "fullScreenButton"] },
                { tag: "CameraEvent on YouTube", state: "CameraEvent", youtube: true,
                  shown: broadcast.concat(["youtubeButton", "viewersCount"]) },
                { tag: "CameraEvent shared on YouTube", state: "CameraEvent", youtube: true,
                  shared: { is_shared: true, record_video: true }, shown: broadcast.concat(["viewersCount"]) },
                { tag: "CameraP2P", state: "CameraP2P", shown: camera },
                { tag: "CameraUSB", state: "CameraUSB", shown: camera },
                { tag: "ReStream over RTMP", state: "ReStream", rtmp: true,
                  shown: broadcast.concat(["youtubeButton"]) },
                { tag: "PlayingURL", state: "PlayingURL", shown: camera.concat(["microphoneButton"]) },
                { tag: "CameraSecurity at the live end", state: "CameraSecurity", liveBadge: true,
                  shown: ["playPauseButton", "soundButton", "recordButton", "snapshotButton", "fullScreenButton",
                          "liveBadge"] },
                { tag: "CameraSecurity shared, behind", state: "CameraSecurity", goLive: true,
                  shared: { is_shared: true },
                  shown: ["playPauseButton", "soundButton", "fullScreenButton", "goLiveButton"] },
                { tag: "Demo", state: "Demo", shown: fileControls },
                { tag: "Video", state: "Video",
                  shown: fileControls.concat(["deleteButton", "shareButton", "cropButton", "speedButton"]) },
                { tag: "EquirectangularVideo loading", state: "EquirectangularVideo", playing: false,
                  shown: fileControls.concat(["deleteButton", "shareButton"]) },
                { tag: "Snapshot", state: "Snapshot",
                  shown: ["previousButton", "nextButton", "deleteButton", "shareButton", "fullScreenButton"] },
                { tag: "Encoding", state: "Encoding", shown: ["fullScreenButton"] },
                { tag: "PrepareConverting", state: "PrepareConverting", shown: [] },
                { tag: "ConvertingSnapshot", state: "ConvertingSnapshot", shown: [] },
                { tag: "Closed", state: "Closed", shown: [] }
            ]
        }
        function test_visible_controls_per_state(data) {
            setPage(data.state, data)
            var wrong = []
            for (var i = 0; i < allControls.length; ++i) {
                var name = allControls[i]
                var expected = data.shown.indexOf(name) >= 0
                if (control(name).visible !== expected)
                    wrong.push(name + (expected ? " hidden" : " shown"))
                // A control drawn with a symbol only says in words what it
                // does.
                var c = control(name)
                if (c.visible && c.glyph !== undefined && c.glyph !== "" && c.caption === "" && !c.tip)
                    wrong.push(name + " without a tooltip")
            }
            compare(wrong, [])
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_enabled_rules_data() {
            return [
                { tag: "share refused for recordings", state: "Video", control: "shareButton", enabled: false },
                { tag: "share of a panorama", state: "EquirectangularVideo", control: "shareButton",
                  enabled: true },
                { tag: "camera sound without its microphone", state: "CameraEvent", control: "soundButton",
                  settings: { zelvo_microphone: false }, enabled: false },
                { tag: "camera sound with its microphone", state: "CameraEvent", control: "soundButton",
                  settings: { zelvo_microphone: true }, enabled: true },
                { tag: "record before pictures", state: "CameraP2P", control: "recordButton", playing: false,
                  enabled: false },
                { tag: "record behind the black screen", state: "CameraP2P", control: "recordButton",
                  blackScreen: true, enabled: false },
                { tag: "YouTube behind the black screen", state: "CameraP2P", control: "youtubeButton",
                  blackScreen: true, enabled: false },
                { tag: "full screen before pictures", state: "Demo", control: "fullScreenButton", playing: false,
                  enabled: false }
            ]
        }
        function test_enabled_rules(data) {
            setPage(data.state, data)
            player.blackScreen.visible = !!data.blackScreen
            var c = control(data.control)
            verify(c.visible)
            compare(c.enabled, data.enabled)
            compare(c.opacity, data.enabled ? 1 : 0.4)
            compare(player_test.takeQmlWarnings(), [])
        }

        // Share is off for a recording, and the pointer resting on it
        // says why.
        function test_share_of_a_recording_says_why() {
            setPage("Video")
            var button = control("shareButton")
            verify(button.visible && !button.enabled)
            var area = control("shareRefusedArea")
            var tip = control("shareRefusedTip")
            verify(!tip.visible)
            settleRows(area)
            mouseMove(area, area.width / 2, area.height / 2)
            tryVerify(function () { return tip.visible }, 5000, "the reason shows")
            compare(tip.text, "A recording is shared once it is converted to a 360\u00B0 video.")
            mouseMove(player, 5, 5)
            tryVerify(function () { return !tip.visible }, 5000)
            setPage("EquirectangularVideo")
            verify(button.enabled)
            verify(!area.enabled)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_speed_cycles_and_crop_needs_seven_seconds() {
            setPage("Video")
            var speed = control("speedButton")
            var seen = []
            for (var i = 0; i < 4; ++i) {
                click("speedButton")
                seen.push(speed.caption)
            }
            compare(seen, ["2x", "3x", "1x", "2x"])
            player.controls.resetSpeed()
            compare(speed.caption, "1x")

            // The first press brings the slider out; a span under 7 s is refused
            // and nothing opens.
            click("cropButton")
            compare(control("cropButton").caption, "OK")
            compare(shownMessage(), "")
            click("cropButton")
            compare(shownMessage(), "You can crop minimum 7 seconds")
            compare(String(main.loaderSettingsScreen.source), "")
            compare(control("cropButton").caption, "OK")
            closeMessage()
            // Leaving the file puts the crop mode away.
            player.state = "Snapshot"
            player.state = "Video"
            compare(control("cropButton").caption, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // Demo cameras wrap around both ways; gallery files follow the
        // gallery's order, switch the state by kind and carry their index (what
        // delete removes); a file gone from the disk is said so and the list
        // is read again.
        function test_previous_and_next() {
            var clip = player_test.mediaDir + "/equirect.mp4"
            setPage("Demo")
            player.videosList = [{ "title": "One", "video_url": clip }, { "title": "Two", "video_url": clip + "?2" }]
            player.currentVideoDemo = 1
            click("nextButton")
            compare(player.currentVideoDemo, 0)
            compare(player.currentVideoName, "One")
            compare(player.currentVideoPath, clip)
            // The page waits for the new demo's pictures: taken as arrived.
            player.playing = true
            click("previousButton")
            compare(player.currentVideoDemo, 1)
            compare(player.currentVideoName, "Two")
            // A broken entry of the cloud's list plays nothing, without a
            // script error.
            player.videosList = [{ "title": "One", "video_url": clip }, null, { "title": 7 }]
            player.currentVideoDemo = 0
            player.playing = true
            click("nextButton")
            compare(player.currentVideoPath, "")
            player.playing = true
            click("nextButton")
            compare(player.currentVideoName, "7")
            compare(player.currentVideoPath, "")
            compare(player_test.takeQmlWarnings(), [])
            player.stopVideo(true)

            var folder = player_test.videoFolder
            verify(player_test.copyFile(clip, folder + "/a.mp4"))
            verify(player_test.copyFile(player_test.mediaDir + "/dfisheye.ts", folder + "/b.ts"))
            listSpy.clear()
            gallery_manager.getList()
            tryVerify(function () { return listSpy.count > 0 }, 10000)
            var byName = {}
            var list = listSpy.signalArguments[listSpy.count - 1][0]
            for (var i = 0; i < list.length; ++i)
                byName[list[i].filename] = list[i]
            verify(byName["a.mp4"] && byName["b.ts"], JSON.stringify(list))

            setPage("EquirectangularVideo")
            player.currentVideoName = "a.mp4"
            player.fileIndex = byName["a.mp4"]._index
            gallery_manager.setCurrentVideo(byName["a.mp4"]._index)
            click("nextButton")
            compare(player.currentVideoName, "b.ts")
            compare(player.state, "Video")
            compare(player.fileIndex, byName["b.ts"]._index)
            compare(player.currentVideoPath, byName["b.ts"].pathToFile)
            player.playing = true
            click("nextButton")
            compare(player.currentVideoName, "a.mp4")
            compare(player.state, "EquirectangularVideo")
            compare(player.fileIndex, byName["a.mp4"]._index)
            compare(shownMessage(), "")

            player.stopVideo(true)
            verify(player_test.removeFolder(folder))
            setPage("EquirectangularVideo")
            var reads = listSpy.count
            click("previousButton")
            compare(shownMessage(), "This file does not exist.")
            tryVerify(function () { return listSpy.count > reads }, 10000, "the list was not read again")
            closeMessage()
            compare(player_test.takeQmlWarnings(), [])
        }

        // Sharing opens the description or photo upload screen with the file.
        function test_share_and_camera_sound() {
            var rows = [["EquirectangularVideo", "qrc:/qml/ShareVideo/DescriptionScreen.qml"],
                        ["Snapshot", "qrc:/qml/ShareVideo/UploadPhotoScreen.qml"]]
            for (var i = 0; i < rows.length; ++i) {
                setPage(rows[i][0])
                player.currentVideoPath = player_test.mediaDir + "/equirect.mp4"
                click("shareButton")
                compare(String(main.loaderSettingsScreen.source), rows[i][1])
                compare(main.loaderSettingsScreen.item.pathToVideo, player.currentVideoPath)
                main.loaderSettingsScreen.source = ""
            }

            // A camera's sound is its setting: stored for it, the list told.
            setPage("CameraEvent", { settings: { zelvo_microphone: true } })
            player.cameraData = { "id": 5, "camIp": "127.0.0.1" }
            player.sound_is_active = false
            updateListSpy.target = main
            updateListSpy.clear()
            click("soundButton")
            verify(player.sound_is_active)
            compare(updateListSpy.count, 1)
            click("soundButton")
            verify(!player.sound_is_active)
            compare(updateListSpy.count, 2)
            // A file's sound is the player's own.
            setPage("Video")
            click("soundButton")
            verify(player.sound_is_active)
            compare(updateListSpy.count, 2)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_streaming_needs_hardware_encoding() {
            var notSupported = "Your OS does not support Hardware Encoding and the YouTube LiveStream will be "
                + "unavailable.\nWe recommend you to update to Windows 10 to use this functionality."
            setPage("CameraP2P")
            player_test.setStreamingSupport(false, false)
            click("youtubeButton")
            compare(shownMessage(), notSupported)
            closeMessage()
            click("rtmpButton")
            compare(shownMessage(), notSupported)
            closeMessage()
            compare(main.screenIndicator.message, "")
            compare(String(main.youtubeStreamingLoader.source), "")

            // Without high resolution the warning comes first, its check stores
            // the choice, and only then does the RTMP screen open.
            player_test.setStreamingSupport(true, false)
            verify(!settings_manager.containsValue("doNotShowMessageAboutStream"))
            click("rtmpButton")
            var warning = main.messageShower.item
            compare(warning.message, "Your OS does not support High-Definition Hardware Encoding and the YouTube "
                    + "LiveStream quality will be limited to 1080p.\nWe recommend you to update to Windows 10 to "
                    + "use this functionality.")
            compare(warning.checkButtonMessage, "I got it. Don't notify me again.")
            mouseClick(findChild(warning, "checkBox"))
            mouseClick(findChild(warning, "okButton"))
            compare(settings_manager.getValue("doNotShowMessageAboutStream"), true)
            compare(String(main.loaderSettingsScreen.source), "qrc:/qml/ShareVideo/RTMPStreamingScreen.qml")
            main.loaderSettingsScreen.source = ""
            // Once stored, no warning stands before the start; the sign-in busy
            // text goes with the browser's sign-in.
            // A talk with the camera ends first.
            setPage("CameraEvent")
            // The microphone lights only once the camera takes the talk: with
            // nothing listening on the talk port it stays off and says why.
            player.cameraData = { "id": 5, "camIp": "127.0.0.1" }
            verify(player_test.setTalkListener(false) > 0)
            click("microphoneButton")
            verify(!control("microphoneButton").checked)
            tryVerify(function () { return shownMessage().indexOf("does not accept a talk") >= 0 }, 10000,
                      shownMessage())
            verify(!control("microphoneButton").checked)
            verify(!player.controls.microphoneOn)
            closeMessage()
            // The microphone starts a talk with the camera; a talk that runs
            // ends first.
            verify(player_test.setTalkListener(true) > 0)
            click("microphoneButton")
            tryVerify(function () { return control("microphoneButton").checked }, 10000)
            // The camera counts the talk when its own thread takes the
            // connection, which may be after the program saw it stand.
            tryVerify(function () { return player_test.talkConnections() === 1 }, 5000, "one talk at the camera")
            click("youtubeButton")
            verify(!control("microphoneButton").checked)
            compare(social_network_manager.mainState, 1)
            verify(social_network_manager.browserSignIn)
            social_network_manager.cancelSignIn()
            social_network_manager.setMainState(SocialNetworkManager.MN_DEFAULT)
            tryCompare(main.screenIndicator, "message", "", 5000)
            verify(shownMessage().indexOf("High-Definition") < 0)
            closeMessage()
            // And with the page.
            setPage("CameraEvent")
            click("microphoneButton")
            tryVerify(function () { return control("microphoneButton").checked }, 10000)
            player.enabled = false
            verify(!player.controls.microphoneOn)
            verify(!audio_streamer.talk.talking)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_broadcast_warnings() {
            setPage("CameraP2P", { youtube: true })
            var connection = findChild(player, "connectionWarning")
            var performance = findChild(player, "performanceWarning")
            player_test.setStreamWarnings(false, false)
            verify(!connection.visible && !performance.visible)
            player_test.setStreamWarnings(true, false)
            verify(connection.visible && !performance.visible)
            compare(connection.text, "Problem with connection")
            player_test.setStreamWarnings(false, true)
            verify(!connection.visible && performance.visible)
            compare(performance.text, "Not enough performance")
            // The eye shows the service's count of viewers.
            compare(control("viewersCount").text, "0")
            live_stream_manager.viewersCountRecieved(12)
            compare(control("viewersCount").text, "12")
            // Only while broadcasting.
            player.isYoutubeStreaming = false
            verify(!performance.visible)
            player_test.setStreamWarnings(false, false)

            // The broadcast's time runs only while it is not paused.
            player.isRtmpStreaming = true
            player.controls.liveStreamTimer.start()
            tryVerify(function () { return control("liveTime").text !== "00:00:00" }, 5000)
            click("pauseStreamButton")
            verify(player.streamPaused)
            verify(!player.controls.liveStreamTimer.running)
            click("pauseStreamButton")
            verify(!player.streamPaused)
            verify(player.controls.liveStreamTimer.running)
            // The item clears the pause when it restarts its output (a
            // reconnect): the time goes on with the broadcast.
            click("pauseStreamButton")
            verify(!player.controls.liveStreamTimer.running)
            player.streamPaused = false
            verify(player.controls.liveStreamTimer.running)
            compare(control("pauseStreamButton").glyph, "\u2759\u2759")
            player.stopLiveStreamTimers()
            verify(!player.controls.liveStreamTimer.running)
            player.isRtmpStreaming = false
            compare(control("liveTime").text, "00:00:00")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A file pauses and resumes from the play button, whose symbol
        // follows the item; a timeline without a length seeks nowhere.
        function test_play_pause_on_a_file() {
            var clip = player_test.tempPath + "/pano.mp4"
            player_test.run("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=1024x512:rate=25", "-t", "30", "-c:v", "libx264",
                                       "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip])
            verify(player_test.exists(clip))
            setPage("EquirectangularVideo", { playing: false })
            player.currentVideoPath = clip
            player.setUrl(clip)
            player.restartRender()
            player.onVideoShow(true)
            renderDriver.start()
            tryVerify(function () { return startedSpy.count > 0 }, 30000, "the file never showed")
            player.playing = true

            var play = control("playPauseButton")
            compare(play.glyph, "\u2759\u2759")
            click("playPauseButton")
            verify(player.isPaused())
            compare(play.glyph, "\u25B6")
            // Recording holds the button (the record button's rule).
            player.controls.recording = true
            verify(!play.enabled)
            player.controls.recording = false
            click("playPauseButton")
            verify(!player.isPaused())
            compare(play.glyph, "\u2759\u2759")
            verify(player.videoTimeLine.updateTimer.running)
            compare(player_test.takeQmlWarnings(), [])
        }

        // A live camera: a snapshot lands in the photo folder; a record stopped
        // early goes on with a note, later stops into a file, and a record whose
        // folder vanishes ends with the item's message.
        function test_live_camera_snapshot_and_record() {
            var clip = player_test.tempPath + "/camera.ts"
            player_test.run("ffmpeg", ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc2=size=640x320:rate=25", "-t", "40", "-c:v", "libx264",
                                       "-preset", "ultrafast", "-g", "15", "-bf", "0", "-pix_fmt", "yuv420p", clip])
            verify(player_test.exists(clip))
            var url = player_test.startRtspCamera(clip)
            verify(url !== "")

            setPage("CameraP2P", { playing: false })
            player.currentVideoName = "cam"
            player.setUrl(url)
            player.restartRender()
            player.onVideoShow(true)
            renderDriver.start()
            tryVerify(function () { return startedSpy.count > 0 }, 30000, "the camera never showed")
            player.playing = true

            compare(player_test.filesUnder(player_test.photoFolder), [])
            click("snapshotButton")
            tryVerify(function () {
                return player_test.filesUnder(player_test.photoFolder).some(function (f) {
                    return f.indexOf("cam_snapshot_") >= 0 && f.endsWith(".jpg") && f.indexOf("screenshots") < 0
                })
            }, 20000, "no snapshot in " + player_test.photoFolder)
            compare(shownMessage(), "")
            // Told where it went, in the page and not in a dialog.
            var shotNotice = findChild(player, "savedNotice")
            tryVerify(function () { return shotNotice.visible }, 5000)
            verify(shotNotice.text.indexOf("Snapshot saved: cam_snapshot_") === 0, shotNotice.text)
            verify(shotNotice.detail.indexOf(player_test.photoFolder) >= 0, shotNotice.detail)

            var record = control("recordButton")
            var recordTime = findChild(player, "recordTime")
            var tooShort = findChild(player, "recordTooShort")
            verify(record.enabled)
            click("recordButton")
            verify(player.recording)
            verify(recordTime.visible)
            // A busy machine may skip a second between two polls.
            tryVerify(function () { return recordTime.text !== "00:00:00" }, 15000)
            verify(/^00:00:0[1-6]$/.test(recordTime.text), recordTime.text)
            // Stopped under 7 s: the note for 2 s, the record goes on.
            click("recordButton")
            verify(tooShort.visible)
            compare(tooShort.text, "Record is too short")
            compare(tooShort.detail, "A recording lasts at least 7 seconds; it goes on.")
            verify(player.recording)
            verify(player.recordTimer.running)
            tryVerify(function () { return !tooShort.visible }, 5000)
            verify(player.recording)
            // Play/pause and the broadcasts wait for the record.
            compare(control("youtubeButton").enabled, false)
            tryVerify(function () { return player.controls.recordSeconds >= 7 }, 30000)
            click("recordButton")
            verify(!player.recording)
            verify(!recordTime.visible)
            verify(!player.recordTimer.running)
            function records() {
                return player_test.filesUnder(player_test.videoFolder).filter(function (f) {
                    return f.endsWith(".ts") && f.indexOf("cam_video_") >= 0
                })
            }
            var videos = records()
            compare(videos.length, 1)
            // The page says where the recording went, without stopping the
            // view.
            var saved = findChild(player, "savedNotice")
            verify(saved.visible)
            compare(saved.text, "Recording saved: " + videos[0].split("/").pop())
            verify(saved.detail.indexOf(player_test.videoFolder) >= 0, saved.detail)
            tryVerify(function () { return player_test.fileSize(player_test.videoFolder + "/" + videos[0]) > 0 },
                      10000)

            // The folder goes while recording (after the record's preview
            // picture, which would make it again, and after the recorder made
            // its file, which it does at the next key frame): the item's
            // message, and the button is free again.
            function previews() {
                return player_test.filesUnder(player_test.videoFolder).filter(function (f) {
                    return f.endsWith(".ts.jpg")
                }).length
            }
            tryVerify(function () { return previews() === 1 }, 20000, "no preview of the first record")
            click("recordButton")
            verify(player.recording)
            tryVerify(function () { return previews() === 2 }, 20000, "no preview of the second record")
            tryVerify(function () { return records().length === 2 }, 20000, "no file of the second record")
            var folder = player_test.videoFolder + "/" + videos[0]
            folder = folder.substring(0, folder.lastIndexOf("/"))
            // A file made while the folder is emptied keeps it: removed again.
            tryVerify(function () { return player_test.removeFolder(folder) }, 10000, "the folder stays")
            tryCompare(player, "recording", false, 10000)
            compare(shownMessage(), "Directory is unavailable. Please change path in settings.")
            verify(!player.recordTimer.running)
            compare(control("recordButton").glyph, "\u25CF")
            compare(player_test.takeQmlWarnings(), [])
        }
    }
}
