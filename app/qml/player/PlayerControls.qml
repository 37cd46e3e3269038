import QtQuick 2.15
import QtQuick.Controls 2.15 as QQC
import CppImport 1.0
import "../ui"

// The player page's on-screen controls: the bar at the bottom of the player,
// the record and live-broadcast times and the broadcast warnings at the top.
// Which controls show follows the player's state; every control is found by
// its objectName.
Item {
    id: controls
    property var player: null
    // Above the gesture layer, which takes the rest of the player's input.
    z: 2

    property alias recordTimer: recordTimer
    property alias liveStreamTimer: liveStreamTimer

    // ---- GUI thread: what the controls show ----
    property bool recording: false
    // Seconds of the running record, as the item last reported them.
    property int recordSeconds: 0
    // Seconds of the running live broadcast (counted while not paused).
    property int liveSeconds: 0
    // The broadcast's time was stopped by its pause and goes on with it.
    property bool liveTimeHeld: false
    // Counted by the page's answers of the broadcast service.
    readonly property int viewersCount: player && player.answers ? player.answers.viewersCount : 0
    property int speed: 1
    // A talk with the camera was asked for; the microphone shows "on" only
    // while the talk's connection stands.
    property bool microphoneOn: false
    readonly property bool talking: microphoneOn && audio_streamer.talk.talking
    // A recording stopped sooner is kept going.
    readonly property int minimumRecordSeconds: 7
    // The crop slider is out; the next crop press cuts.
    property bool cropMode: false
    // The shortest piece the crop screen cuts, in seconds.
    readonly property int minimumCropSeconds: 7
    // Where a recording that played to its end is shown again for the trim
    // screen once it is reopened (-1: nowhere).
    property real cutStartAwaited: -1

    readonly property string playerState: player ? player.state : "Closed"
    readonly property bool playerEnabled: player ? player.enabled : false
    readonly property bool streaming: player ? player.streaming : false
    readonly property bool playing: player ? player.playing : false
    readonly property bool blackScreenShown: player ? player.blackScreen.visible : false
    readonly property bool paused: player ? player.m_paused : false
    readonly property bool loading: player ? player.loading : false
    readonly property bool shared: player ? player.sharedData !== undefined && player.sharedData !== null
                                            && player.sharedData.is_shared === true : false
    // A shared camera lets its guest record and take pictures only with
    // this right.
    readonly property bool recordAllowed: !shared || (player.sharedData.record_video === true)

    readonly property bool cameraEvent: playerState === "CameraEvent"
    readonly property bool remoteCamera: playerState === "CameraP2P" || playerState === "ReStream"
                                         || playerState === "CameraUSB" || playerState === "PlayingURL"
    readonly property bool security: playerState === "CameraSecurity"
    readonly property bool demo: playerState === "Demo"
    readonly property bool fileVideo: playerState === "Video" || playerState === "EquirectangularVideo"
    readonly property bool snapshot: playerState === "Snapshot"
    // The states whose sound is a setting of the camera.
    readonly property bool cameraSoundState: cameraEvent || security || playerState === "CameraP2P"
                                             || playerState === "ReStream" || playerState === "CameraUSB"

    // ---- visibility per state ----
    readonly property bool soundShown: ((cameraEvent || remoteCamera) && !streaming) || security || demo || fileVideo
    readonly property bool microphoneShown: !streaming && ((cameraEvent && !shared) || playerState === "PlayingURL")
    readonly property bool recordShown: (cameraEvent && !streaming && recordAllowed) || (remoteCamera && !streaming)
                                        || (security && recordAllowed)
    readonly property bool youtubeShown: (cameraEvent && !shared) || remoteCamera
    readonly property bool rtmpShown: !streaming && ((cameraEvent && !shared) || remoteCamera)
    readonly property bool playPauseShown: security || demo || fileVideo
    readonly property bool stepShown: demo || fileVideo || snapshot
    readonly property bool fileEditShown: fileVideo || snapshot
    readonly property bool speedCropShown: fileVideo && !loading
    readonly property bool fullScreenShown: player !== null && player.enabled && playerState !== "PrepareConverting"
                                            && playerState !== "ConvertingSnapshot"

    readonly property string notSupportedLine1:
        qsTr("Your OS does not support Hardware Encoding and the YouTube LiveStream will be unavailable.")
    readonly property string notSupportedLine2:
        qsTr("We recommend you to update to Windows 10 to use this functionality.")
    readonly property string highResolutionLine1:
        qsTr("Your OS does not support High-Definition Hardware Encoding and the YouTube LiveStream quality will be limited to 1080p.")

    // ---- page functions ----

    // Stops a running record and puts the button back.
    function stopRecording() {
        if (!recording)
            return
        player.stopRecord()
        resetRecord()
    }
    function resetRecord() {
        recordTimer.stop()
        recording = false
        recordSeconds = 0
        tooShortTimer.stop()
    }
    // Stops the broadcast's time and the service's viewer polling.
    function stopLiveStreamTimers() {
        liveStreamTimer.stop()
        live_stream_manager.stopTimer()
    }
    function resetSpeed() {
        speed = 1
        if (player)
            player.setSpeedValue(1)
    }
    // Tells where a finished recording or snapshot went, for a few
    // seconds, without stopping the view.
    function showSaved(what, path) {
        var p = String(path)
        var slash = p.lastIndexOf("/")
        savedNotice.text = what + ": " + p.substring(slash + 1)
        savedNotice.detail = qsTr("In %1 and in My Gallery").arg(slash > 0 ? p.substring(0, slash) : p)
        savedTimer.restart()
    }
    function microphoneOff() {
        if (!microphoneOn)
            return
        microphoneOn = false
        audio_streamer.stopAudioRecord()
    }

    // ---- control actions ----

    function toggleRecord() {
        if (!recording) {
            if (!player.startRecord(player.currentVideoName)) {
                player.showMessage(qsTr("Cannot write video. The storage is full."))
                return
            }
            recordSeconds = 0
            recording = true
            recordTimer.restart()
            return
        }
        // A record shorter than this is kept running rather than stopped.
        var seconds = player.getCurrentRecordTime()
        if (!recording)
            return // the poll has just ended it with an error
        if (seconds < minimumRecordSeconds) {
            tooShortTimer.restart()
            return
        }
        stopRecording()
    }
    function takeSnapshot() {
        if (!player.takeSnapshotZD(player.currentVideoName))
            player.showMessage(qsTr("Cannot write photo. The storage is full."))
    }
    function togglePlay() {
        if (player.isRenderStopped()) {
            if (playerState === "Video")
                player.playVideo(player.currentVideoPath)
            else
                player.playEquirectangularVideo(player.currentVideoPath)
            return
        }
        if (security) {
            if (player.isPaused())
                player.securityTimeLine.unpause()
            else
                player.securityTimeLine.pause()
            return
        }
        player.videoTimeLine.updateTimer.start()
        if (demo && player.demoVideoFinished) {
            player.demoVideoFinished = false
            player.playEquirectangularVideo(player.currentVideoPath)
            return
        }
        if (player.isPaused()) {
            // Resumes where the slider was left (it may have been dragged
            // while paused); a slider without a length has no position.
            var maximum = player.videoTimeLine.maximumSliderValue
            if (maximum > 0)
                player.changeSliderValue(player.videoTimeLine.currentSliderValue / maximum * 1000)
        }
        player.hitPause()
    }
    function step(forward) {
        if (demo) {
            var count = player.videosList ? player.videosList.length : 0
            if (count === 0)
                return
            var index = ((player.currentVideoDemo + (forward ? 1 : -1)) % count + count) % count
            // The list comes from the cloud: a broken entry plays nothing
            // rather than stopping the page with a script error.
            var entry = player.videosList[index] || {}
            var url = entry.video_url ? String(entry.video_url) : ""
            player.currentVideoDemo = index
            player.currentVideoPath = url
            player.videoUrl = url
            player.currentVideoName = entry.title ? String(entry.title) : ""
            player.stopVideo(true)
            return
        }
        var path
        if (snapshot)
            path = forward ? gallery_manager.nextSnapshot() : gallery_manager.prewSnapshot()
        else
            path = forward ? gallery_manager.nextVideo() : gallery_manager.prewVideo()
        if (path === "" || !gallery_manager.checkFile(path)) {
            player.showMessage(qsTr("This file does not exist."))
            player.closePage(false)
            gallery_manager.getList()
            return
        }
        var name = gallery_manager.getCurrentFileName()
        player.currentVideoName = name
        player.currentVideoPath = path
        player.videoUrl = path
        // Delete must remove the file now shown, not the one first opened.
        player.fileIndex = gallery_manager.getCurrentIndex()
        if (!snapshot)
            player.state = name.endsWith(".ts") ? "Video" : "EquirectangularVideo"
        player.stopVideo(true)
    }
    function cycleSpeed() {
        speed = speed >= 3 ? 1 : speed + 1
        player.setSpeedValue(speed)
    }
    function crop() {
        var timeLine = player.videoTimeLine
        if (!cropMode) {
            timeLine.showCropSlider()
            cropMode = true
            return
        }
        var start = timeLine.getStartTime()
        var end = timeLine.getEndTime()
        // A piece of just the minimum length is cut (the handles' arithmetic
        // may round it a hair short). A recording shorter than that has no
        // such piece at all: that is what the user is told then.
        var slack = 0.001
        if (!(end - start >= minimumCropSeconds - slack)) {
            var duration = timeLine.maximumSliderValue
            if (duration > 0 && duration < minimumCropSeconds - slack)
                player.showMessage(qsTr("This recording is shorter than %1 seconds and cannot be trimmed.")
                                   .arg(minimumCropSeconds))
            else
                player.showMessage(qsTr("You can crop minimum 7 seconds"))
            return
        }
        timeLine.hideCropSlider()
        cropMode = false
        if (!player.isPaused())
            player.hitPause()
        showCutStart(start)
        openScreen(main.loaderSettingsScreen, "qrc:/qml/ui/CropVideoScreen.qml",
                   { "startTime": start, "endTime": end, "videoName": player.currentVideoName })
    }
    // While the trim screen is open the page shows the picture the cut
    // starts with, paused there; play goes on from there. A recording that
    // played to its end has nothing open any more: it is opened again at
    // the cut's start and paused there once its first picture is painted.
    function showCutStart(start) {
        var timeLine = player.videoTimeLine
        timeLine.slider.value = start
        timeLine.showTimes(start)
        if (player.isRenderStopped() || player.getCurrentTime() < 0) {
            cutStartAwaited = start
            player.reopen(start)
            player.blackScreen.visible = true
            return
        }
        cutStartAwaited = -1
        player.seek(start)
    }
    function share() {
        if (playerState === "EquirectangularVideo")
            openScreen(main.loaderSettingsScreen, "qrc:/qml/ShareVideo/DescriptionScreen.qml",
                       { "pathToVideo": player.currentVideoPath })
        else if (snapshot)
            openScreen(main.loaderSettingsScreen, "qrc:/qml/ShareVideo/UploadPhotoScreen.qml",
                       { "pathToVideo": player.currentVideoPath })
    }
    function cameraId() {
        var camera = player.cameraData || {}
        var id = Number(camera.id)
        return isFinite(id) && id > 0 ? id : 0
    }
    function toggleSound() {
        player.sound_is_active = !player.sound_is_active
        if (cameraSoundState) {
            zd_profile_manager.setSound(player.sound_is_active, cameraId())
            main.updateCameraList()
        }
    }
    function toggleMicrophone() {
        if (microphoneOn) {
            microphoneOff()
            return
        }
        microphoneOn = true
        var camera = player.cameraData || {}
        audio_streamer.startAudioRecord(camera.camIp ? String(camera.camIp) : "")
    }
    // The encoder checks both broadcast buttons make first. Without live
    // output nothing follows; without high resolution the warning is read
    // first (either way of closing it goes on), since what follows may
    // itself answer in the message layer.
    function checkStreamingHardware(alreadyStreaming, proceed) {
        if (!editor_settings.streamingIsAvailable()) {
            player.showMessage(notSupportedLine1 + "\n" + notSupportedLine2)
            return
        }
        if (!editor_settings.highResolutionForStreamingAvailable()
                && !settings_manager.containsValue("doNotShowMessageAboutStream") && !alreadyStreaming) {
            main.messageShower.setSource("qrc:/qml/ui/MessageShowerWithCheckButton.qml", {
                                             "message": highResolutionLine1 + "\n" + notSupportedLine2,
                                             "checkButtonMessage": qsTr("I got it. Don't notify me again."),
                                             "checked_function": function () {
                                                 settings_manager.setValue("doNotShowMessageAboutStream", true)
                                                 proceed()
                                             },
                                             "unchecked_function": proceed
                                         })
            return
        }
        proceed()
    }
    function youtube() {
        checkStreamingHardware(streaming, function () {
            // The page may have moved on while the warning was read.
            if (youtubeButton.visible && youtubeButton.enabled)
                youtubeStartOrStop()
        })
    }
    function youtubeStartOrStop() {
        if (streaming) {
            live_stream_manager.stopLiveStream()
            player.needSetEventMode = true
            player.stopVideo(true)
            return
        }
        microphoneOff()
        player.stopRecording()
        // The sign-in's answer (or its failure) takes the busy text away.
        main.screenIndicator.message = qsTr("Authorization...")
        social_network_manager.setMainState(SocialNetworkManager.MN_LOGIN_FOR_STREAMING)
        social_network_manager.openGoogleWebView(true)
    }
    function rtmp() {
        checkStreamingHardware(player.isRtmpStreaming, function () {
            if (rtmpButton.visible && rtmpButton.enabled)
                openScreen(main.loaderSettingsScreen, "qrc:/qml/ShareVideo/RTMPStreamingScreen.qml", {})
        })
    }
    // The broadcast's time follows the item's pause (onStreamPausedChanged),
    // which the item also clears when it restarts its output.
    function toggleStreamPause() {
        player.streamPaused = !player.streamPaused
    }
    function goLive() {
        player.securityTimeLine.playLastChank()
        player.securityTimeLine.needUpdateSliderPosition()
    }
    function openScreen(loader, url, properties) {
        loader.setSource(url, properties)
        if (loader === main.loaderSettingsScreen)
            player.pageDialog = loader.item
    }

    // A talk that cannot start or that the camera ends is said, and the
    // microphone goes off.
    Connections {
        target: audio_streamer.talk
        enabled: controls.microphoneOn
        function onTalkFailed(message) {
            controls.microphoneOn = false
            controls.player.showMessage(message)
        }
    }

    // ---- the player's own signals that concern the controls ----
    Connections {
        target: controls.player ? controls.player.news : null
        function onRecordingSaved(path) {
            if (controls.recording)
                controls.showSaved(qsTr("Recording saved"), path)
        }
        function onSnapshotSaved(path) {
            controls.showSaved(qsTr("Snapshot saved"), path)
        }
    }
    Connections {
        target: controls.player
        enabled: controls.cutStartAwaited >= 0
        function onFirstPainted() {
            var start = controls.cutStartAwaited
            controls.cutStartAwaited = -1
            if (!controls.player.isPaused())
                controls.player.hitPause()
            controls.player.seek(start)
        }
    }
    Connections {
        target: controls.player
        function onRecordingError(message) {
            if (!controls.recording)
                return
            controls.player.showMessage(message)
            // Reset first: a record ended by an error is not announced as
            // saved.
            controls.resetRecord()
            controls.player.stopRecord()
        }
        function onStreamPausedChanged(streamPaused) {
            if (streamPaused) {
                if (liveStreamTimer.running) {
                    controls.liveTimeHeld = true
                    liveStreamTimer.stop()
                }
            } else if (controls.liveTimeHeld) {
                controls.liveTimeHeld = false
                if (controls.streaming)
                    liveStreamTimer.start()
            }
        }
    }
    // Talk with the camera ends with the page.
    onPlayerEnabledChanged: {
        if (!playerEnabled)
            microphoneOff()
    }
    onPlayerStateChanged: {
        // A page given up on its error paths closes with a record still
        // running: nobody could stop it any more.
        if (playerState === "Closed")
            stopRecording()
        cutStartAwaited = -1
        // The crop slider belongs to the file it was brought out for.
        if (cropMode) {
            cropMode = false
            player.videoTimeLine.hideCropSlider()
        }
    }
    onStreamingChanged: {
        // Each broadcast counts its own time.
        liveSeconds = 0
        liveTimeHeld = false
        if (!streaming)
            liveStreamTimer.stop()
    }

    Timer {
        id: recordTimer
        interval: 200
        repeat: true
        onTriggered: {
            if (!controls.player)
                return
            var seconds = controls.player.getCurrentRecordTime()
            // The poll may have ended the record (recordingError).
            if (controls.recording)
                controls.recordSeconds = seconds
        }
    }
    Timer {
        id: tooShortTimer
        interval: 2000
    }
    Timer {
        id: savedTimer
        interval: 5000
    }
    Timer {
        id: liveStreamTimer
        interval: 1000
        repeat: true
        onTriggered: controls.liveSeconds += 1
    }

    // ---- the bar ----
    Rectangle {
        id: bar
        objectName: "controlBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 56
        color: "transparent"

        Row {
            id: leftGroup
            anchors.left: parent.left
            anchors.leftMargin: Theme.spacingMedium
            anchors.verticalCenter: parent.verticalCenter
            spacing: Theme.spacingSmall

            PlayerControlButton {
                id: previousButton
                objectName: "previousButton"
                tip: qsTr("Previous frame")
                glyph: "\u276E"
                visible: controls.stepShown
                enabled: controls.playing
                onClicked: controls.step(false)
            }
            Item {
                id: filePlaySlot
                width: playPauseButton.width
                height: playPauseButton.height
                visible: controls.playPauseShown && !controls.security
            }
            PlayerControlButton {
                id: nextButton
                objectName: "nextButton"
                tip: qsTr("Next frame")
                glyph: "\u276F"
                visible: controls.stepShown
                enabled: controls.playing
                onClicked: controls.step(true)
            }
            PlayerControlButton {
                id: speedButton
                objectName: "speedButton"
                tip: qsTr("Playback speed")
                caption: qsTr("%1x").arg(controls.speed)
                visible: controls.speedCropShown
                onClicked: controls.cycleSpeed()
            }
            PlayerControlButton {
                id: cropButton
                objectName: "cropButton"
                tip: controls.cropMode ? qsTr("Trim to the marked part") : qsTr("Trim video")
                glyph: "\u2702"
                caption: controls.cropMode ? qsTr("OK") : ""
                visible: controls.speedCropShown
                onClicked: controls.crop()
            }
        }

        Row {
            id: centerGroup
            anchors.centerIn: parent
            spacing: Theme.spacingSmall

            Rectangle {
                objectName: "liveBadge"
                width: 56
                height: 26
                radius: 4
                color: Theme.recording
                visible: controls.security && controls.player.securityTimeLine.visibleLiveIndicator
                Text {
                    anchors.centerIn: parent
                    text: qsTr("LIVE")
                    color: Theme.white
                    font.bold: true
                    font.pixelSize: Theme.textLabel
                }
            }
            PlayerControlButton {
                id: goLiveButton
                objectName: "goLiveButton"
                caption: qsTr("GO LIVE")
                visible: controls.security && controls.player.securityTimeLine.visibleGoToLiveButton
                enabled: controls.playing
                onClicked: controls.goLive()
            }
        }

        Row {
            id: rightGroup
            anchors.right: parent.right
            anchors.rightMargin: Theme.spacingMedium
            anchors.verticalCenter: parent.verticalCenter
            spacing: Theme.spacingSmall

            PlayerControlButton {
                id: soundButton
                objectName: "soundButton"
                tip: checked ? qsTr("Sound off") : qsTr("Sound on")
                glyph: "\u266B"
                struckOut: !checked
                checked: controls.player ? controls.player.sound_is_active : false
                visible: controls.soundShown
                enabled: controls.playing
                         && (!controls.cameraSoundState
                             || (controls.player.settingsData !== undefined && controls.player.settingsData !== null
                                 && controls.player.settingsData.zelvo_microphone === true))
                onClicked: controls.toggleSound()
            }
            PlayerControlButton {
                id: microphoneButton
                objectName: "microphoneButton"
                tip: qsTr("Talk through the camera")
                caption: qsTr("MIC")
                checked: controls.talking
                visible: controls.microphoneShown
                enabled: controls.playing
                onClicked: controls.toggleMicrophone()
            }
            PlayerControlButton {
                id: snapshotButton
                objectName: "snapshotButton"
                tip: qsTr("Take a snapshot")
                glyph: "\u25C9"
                visible: controls.recordShown
                enabled: controls.playing
                onClicked: controls.takeSnapshot()
            }
            PlayerControlButton {
                id: recordButton
                objectName: "recordButton"
                tip: controls.recording ? qsTr("Stop recording") : qsTr("Record")
                glyph: controls.recording ? "\u25A0" : "\u25CF"
                glyphColor: Theme.recording
                checked: controls.recording
                visible: controls.recordShown
                enabled: controls.playing && !controls.blackScreenShown && !controls.paused
                onClicked: controls.toggleRecord()
            }
            PlayerControlButton {
                id: youtubeButton
                objectName: "youtubeButton"
                tip: qsTr("Live stream to YouTube")
                glyph: "\u25B6"
                glyphColor: Theme.recordingBright
                checked: controls.player ? controls.player.isYoutubeStreaming : false
                visible: controls.youtubeShown
                enabled: controls.playing && !controls.blackScreenShown && !controls.recording
                onClicked: controls.youtube()
            }
            PlayerControlButton {
                id: rtmpButton
                objectName: "rtmpButton"
                tip: qsTr("Live stream to an RTMP server")
                caption: qsTr("RTMP Stream")
                visible: controls.rtmpShown
                enabled: controls.playing && !controls.blackScreenShown && !controls.recording
                onClicked: controls.rtmp()
            }
            PlayerControlButton {
                id: pauseStreamButton
                objectName: "pauseStreamButton"
                tip: controls.player && controls.player.streamPaused ? qsTr("Resume live stream") : qsTr("Pause live stream")
                glyph: controls.player && controls.player.streamPaused ? "\u25B6" : "\u2759\u2759"
                glyphSize: 16
                visible: controls.streaming
                enabled: controls.playing && !controls.blackScreenShown
                onClicked: controls.toggleStreamPause()
            }
            // A disabled button takes no pointer: why a recording cannot be
            // shared shows from an area over it.
            Item {
                width: shareButton.width
                height: shareButton.height
                visible: controls.fileEditShown
                PlayerControlButton {
                    id: shareButton
                    objectName: "shareButton"
                    tip: qsTr("Share")
                    glyph: "\u21EA"
                    enabled: controls.playerState !== "Video"
                    onClicked: controls.share()
                }
                MouseArea {
                    id: shareRefusedArea
                    objectName: "shareRefusedArea"
                    anchors.fill: parent
                    enabled: !shareButton.enabled
                    hoverEnabled: true
                    acceptedButtons: Qt.NoButton
                    QQC.ToolTip {
                        objectName: "shareRefusedTip"
                        text: qsTr("A recording is shared once it is converted to a 360\u00B0 video.")
                        visible: shareRefusedArea.containsMouse
                        delay: 600
                    }
                }
            }
            PlayerControlButton {
                id: deleteButton
                objectName: "deleteButton"
                tip: qsTr("Delete file")
                glyph: "\u2715"
                visible: controls.fileEditShown
                onClicked: controls.player.deleteCurrentFile()
            }
            // On the camera's timeline the play button sits next to the
            // full-screen button.
            Item {
                id: securityPlaySlot
                width: playPauseButton.width
                height: playPauseButton.height
                visible: controls.playPauseShown && controls.security
            }
            PlayerControlButton {
                id: fullScreenButton
                objectName: "fullScreenButton"
                tip: qsTr("Full screen")
                glyph: "\u2922"
                visible: controls.fullScreenShown
                enabled: controls.playing
                onClicked: controls.player.doubleClick()
            }
        }
    }

    PlayerControlButton {
        id: playPauseButton
        objectName: "playPauseButton"
        tip: controls.player && controls.player.playButtonPlaying ? qsTr("Pause") : qsTr("Play")
        parent: controls.security ? securityPlaySlot : filePlaySlot
        glyph: controls.player && controls.player.playButtonPlaying ? "\u2759\u2759" : "\u25B6"
        glyphSize: 16
        enabled: controls.playing && !controls.recording
        onClicked: controls.togglePlay()
    }

    // ---- record and broadcast times, top left ----
    Column {
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: Theme.spacingMedium
        spacing: 6

        Row {
            id: recordTime
            objectName: "recordTime"
            spacing: 6
            visible: controls.recording
            property string text: controls.player ? controls.player.getTimeAsText(controls.recordSeconds) : ""
            Rectangle {
                width: 12
                height: 12
                radius: 6
                color: Theme.recording
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: recordTime.text
                color: Theme.white
                style: Text.Outline
                styleColor: Theme.videoTextOutline
                font.pixelSize: Theme.textNormal
            }
        }
        Row {
            id: liveTime
            objectName: "liveTime"
            spacing: 6
            visible: controls.streaming
            property string text: controls.player ? controls.player.getTimeAsText(controls.liveSeconds) : ""
            Rectangle {
                width: 12
                height: 12
                radius: 6
                color: Theme.recording
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: liveTime.text
                color: Theme.white
                style: Text.Outline
                styleColor: Theme.videoTextOutline
                font.pixelSize: Theme.textNormal
            }
        }
        Row {
            id: viewers
            objectName: "viewersCount"
            spacing: 6
            visible: controls.streaming && controls.player.isYoutubeStreaming
            property string text: "" + controls.viewersCount
            // The eye.
            Rectangle {
                width: 20
                height: 12
                radius: 6
                color: "transparent"
                border.color: Theme.white
                border.width: 2
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    width: 6
                    height: 6
                    radius: 3
                    anchors.centerIn: parent
                    color: Theme.white
                }
            }
            Text {
                text: viewers.text
                color: Theme.white
                style: Text.Outline
                styleColor: Theme.videoTextOutline
                font.pixelSize: Theme.textNormal
            }
        }
    }

    // ---- the short-record note, above the bar ----
    Rectangle {
        id: tooShort
        objectName: "recordTooShort"
        property alias text: tooShortText.text
        property alias detail: tooShortDetail.text
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: bar.top
        anchors.bottomMargin: 60
        width: Math.max(tooShortText.implicitWidth, tooShortDetail.implicitWidth) + 32
        height: tooShortColumn.implicitHeight + 16
        radius: 4
        color: Theme.toast
        visible: tooShortTimer.running
        Column {
            id: tooShortColumn
            anchors.centerIn: parent
            spacing: Theme.spacingHairline
            Text {
                id: tooShortText
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Record is too short")
                color: Theme.white
                font.pixelSize: Theme.textBody
            }
            // The note stays while the recording goes on: it says how long
            // to keep going.
            Text {
                id: tooShortDetail
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("A recording lasts at least %1 seconds; it goes on.").arg(controls.minimumRecordSeconds)
                color: Theme.white
                font.pixelSize: Theme.textCaption
            }
        }
    }

    Rectangle {
        id: savedNotice
        objectName: "savedNotice"
        property alias text: savedText.text
        property alias detail: savedDetail.text
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: bar.top
        anchors.bottomMargin: 60
        width: Math.min(parent.width - 40, Math.max(savedText.implicitWidth, savedDetail.implicitWidth) + 32)
        height: savedColumn.implicitHeight + 16
        radius: 4
        color: Theme.toast
        visible: savedTimer.running && !tooShort.visible
        Column {
            id: savedColumn
            anchors.centerIn: parent
            width: parent.width - 32
            spacing: Theme.spacingHairline
            // File names and folders are shown as written.
            Text {
                id: savedText
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideMiddle
                textFormat: Text.PlainText
                color: Theme.white
                font.pixelSize: Theme.textBody
            }
            Text {
                id: savedDetail
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideMiddle
                textFormat: Text.PlainText
                color: Theme.white
                font.pixelSize: Theme.textCaption
            }
        }
    }

    // ---- warnings while broadcasting, top centre ----
    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: Theme.spacingMedium
        width: 270
        spacing: Theme.spacingTiny
        visible: controls.streaming

        Rectangle {
            objectName: "connectionWarning"
            property alias text: connectionText.text
            width: parent.width
            height: 30
            radius: 4
            color: Theme.recordingTranslucent
            visible: editor_settings.packageQueueIsLarge
            Text {
                id: connectionText
                anchors.centerIn: parent
                text: qsTr("Problem with connection")
                color: Theme.white
                font.pixelSize: Theme.textLabel
            }
        }
        Rectangle {
            objectName: "performanceWarning"
            property alias text: performanceText.text
            width: parent.width
            height: 30
            radius: 4
            color: Theme.recordingTranslucent
            visible: editor_settings.skipFrameCountTooBig
            Text {
                id: performanceText
                anchors.centerIn: parent
                text: qsTr("Not enough performance")
                color: Theme.white
                font.pixelSize: Theme.textLabel
            }
        }
    }
}
