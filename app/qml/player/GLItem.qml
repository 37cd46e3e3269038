import QtQuick 2.15
import ZuvevoruZida 1.0 as ZD
import CppImport 1.0
import "../ui"

// The one persistent player of the window: the native camera player item
// with the page's controls, the state machine that decides what is played
// and what is shown, the reconnection rules, the render timer and the
// handling of the services' answers. The root document makes it once
// (glitem1); PlayerScreen.qml only places it.
ZD.GLItem {
    id: glitem1
    enabled: false
    visible: enabled

    // ---- what is played ----
    property bool eventReconnecting: false
    property bool playing: false
    property string videoUrl: ""
    property string currentVideoName: ""
    property string currentVideoPath: ""
    property var videosList: []
    property int currentVideoDemo: 0
    property int fileIndex: -1
    property var settingsData: ({})
    property var sharedData: ({})
    property var cameraData: ({ "id": 0 })
    property bool needClosePlayerScreen: false
    property bool demoVideoFinished: false
    property bool sound_is_active: false
    property int framesLosted: 0
    property bool needSetEventMode: false
    property string phoneId: ""
    property bool isYoutubeStreaming: false
    property bool isRtmpStreaming: false
    readonly property bool streaming: isYoutubeStreaming || isRtmpStreaming
    // What the play button shows: true while the picture runs.
    property bool playButtonPlaying: false
    // Shown while a source connects; the disconnect timer runs meanwhile.
    // A camera given up waits for the user instead.
    readonly property bool loading: ((enabled && !playing) || blackScreen.visible) && openFailure === ""
    // The file this page itself opened for playing: a failed opening closes
    // the page only when it is the page's own (a state set without opening
    // anything still shows the source before).
    property string openedFile: ""
    // Why a camera's picture did not come; shown with a retry.
    property string openFailure: ""
    // A camera watched over the network (directly or through the cloud's
    // address): a picture that never comes is given up with a message and
    // a retry.
    readonly property bool cameraLive: state === "CameraEvent" || state === "CameraP2P"
    // How long a camera may take for its first picture.
    property int cameraBoundMs: 10000

    // ---- the page's own bookkeeping (GUI thread) ----
    // A converted ".jts" photo was written; the closing page hands it over.
    property bool snapshotWritten: false
    property bool snapshotTaking: false
    // The busy text this page set last.
    property string busyText: ""
    // The dialog this page opened over itself in the settings loader (null
    // once it has gone).
    property var pageDialog: null

    property alias securityTimeLine: securityTimeLine
    property alias updateFrameTimer: updateFrameTimer
    property alias disconnectTimer: disconnectTimer
    property alias usbSearchTimeout: usbSearchTimeout
    property alias videoTimeLine: videoTimeLine
    property alias blackScreen: blackScreen
    property alias recordTimer: controls.recordTimer
    property alias controls: controls
    property alias answers: answers
    property alias buttonInterval: buttonInterval
    property alias currentDatePanel: currentDatePanel
    property alias dinamicstitchSlider: dinamicstitchSlider
    property alias thetastitchSlider: thetastitchSlider
    // A recording of the view runs (started by the record control).
    readonly property bool recording: controls.recording

    signal doubleClick()
    signal updateSliderPosition()
    signal snapshotConverted()

    // ---- page functions ----
    function playerScreenOpened() {
        // Every screen names what it opens by the state first; a page
        // opened without one has nothing to play or wait for.
        if (state === "Closed")
            return
        enabled = true
        // Pictures of the new source are waited for, not those of the last,
        // and a reconnect the last page left unfinished is not under way.
        playing = false
        eventReconnecting = false
        isYoutubeStreaming = false
        isRtmpStreaming = false
        sound = sound_is_active
        switch (state) {
        case "CameraEvent":
        case "CameraP2P":
        case "ReStream":
        case "PlayingURL":
        case "PrepareConverting":
            playVideo(videoUrl)
            break
        case "Demo":
        case "EquirectangularVideo":
            currentVideoPath = videoUrl
            playEquirectangularVideo(videoUrl)
            break
        case "Video":
            currentVideoPath = videoUrl
            playVideo(videoUrl)
            break
        case "Snapshot":
        case "ConvertingSnapshot":
            playEquirectangularVideo(videoUrl)
            break
        case "CameraSecurity":
            securityTimeLine.getIntervalList(videoUrl)
            break
        case "CameraUSB":
            playVideo("tcp://localhost:2000")
            break
        }
    }
    function playVideo(url) {
        openFailure = ""
        openedFile = state === "Video" ? url : ""
        blackScreen.visible = true
        if (state === "Video")
            setCameraName(currentVideoName, true)
        if (state === "PrepareConverting") {
            setCameraName("", true)
            prepareConverting(url)
        } else if (state === "PlayingURL") {
            setUrl(url, true)
        } else {
            setUrl(url)
        }
        restartRender()
        onVideoShow(true)
    }
    function playEquirectangularVideo(url) {
        openFailure = ""
        openedFile = state === "EquirectangularVideo" || state === "Snapshot" ? url : ""
        setCameraName(url, true)
        if (String(url).indexOf(".jts") >= 0) {
            setUrl(url)
        } else {
            blackScreen.visible = true
            playDemo(url)
        }
        restartRender()
        onVideoShow(true)
    }
    function stopVideo(needStopRecord) {
        main.screenIndicator.message = ""
        if (recording && needStopRecord)
            stopRecording()
        playing = false
        if (state === "Video")
            videoTimeLine.reset()
        clearPathSnapShots()
        stopPlayer()
    }
    function stopPlayer() {
        if (streaming) {
            stopConverting(false)
            if (needSetEventMode) {
                isYoutubeStreaming = false
                isRtmpStreaming = false
                needSetEventMode = false
                stopLiveStreamTimers()
                live_stream_manager.stopTimer()
            }
        } else {
            stopRender()
        }
        if (!isPaused())
            hitPause()
        setGrayscaleRender(false)

        if (needClosePlayerScreen || state === "PrepareConverting") {
            closeServer()
            updateFrameTimer.stop()
            usbSearchTimeout.stop()
            isYoutubeStreaming = false
            isRtmpStreaming = false
            // A request to end streaming belongs to the page it was made on.
            needSetEventMode = false
            main.loaderPlayerScreen.source = ""
            needClosePlayerScreen = false
            enabled = false
            main.screenIndicator.message = ""
            if (state !== "ConvertingSnapshot")
                snapshotWritten = false
            // The gallery takes a converted photo over while the state still
            // says what was converted; whoever takes it sets its own state.
            if (snapshotWritten && state === "ConvertingSnapshot") {
                snapshotWritten = false
                snapshotConverted()
                if (state !== "ConvertingSnapshot")
                    return
            }
            state = "Closed"
            return
        }

        switch (state) {
        case "CameraEvent":
            cam_manager.callMethod(CamAlg.M_START_LIVE_STREAM, cameraData || {})
            break
        case "CameraUSB":
            search_manager.getDevices(phoneId)
            showBusy(qsTr("Searching for camera..."), usbSearchTimeout)
            break
        case "CameraP2P":
        case "PlayingURL":
            playVideo(videoUrl)
            break
        case "ReStream":
            cloud_api_manager.callMethod(CloudApiManager.M_GET_RESTREAM_SERVER, { "camID": cameraData ? cameraData.id : 0 })
            break
        }
        if (state !== "CameraEvent" && state !== "CameraSecurity" && !streaming)
            next()
    }
    // Plays the current file or demo again from its start.
    function next() {
        switch (state) {
        case "Video":
            playVideo(currentVideoPath)
            break
        case "Snapshot":
        case "Demo":
        case "EquirectangularVideo":
            playEquirectangularVideo(currentVideoPath)
            break
        }
    }
    // The camera's picture did not come: the attempts end, the user reads
    // why and may try again or go back; the camera list marks the camera.
    function failOpening() {
        if (!cameraLive || streaming || !enabled || openFailure !== "")
            return
        console.log("[Player]: no picture from the camera, given up")
        stopRender()
        openFailure = qsTr("The camera cannot be reached: its video did not start. Check that the camera is on and connected, then try again.")
        markCameraReachable(false)
    }
    function retryOpening() {
        openFailure = ""
        // A camera of the list is opened again the way the list opens it:
        // asked anew for its stream (a camera that came back may stream
        // from another address), with the cloud's fallbacks after it. The
        // address the page had would only be played again.
        var list = main.stackViewRoot.currentItem
        var id = cameraData && cameraData.id ? cameraData.id : 0
        if (id && list && list.objectName === "CameraListScreen") {
            // The page goes for the list's road, so full screen ends with it.
            if (full_screen_manager.isFullScreen())
                doubleClick()
            closePage(false)
            list.requestLiveStream()
            return
        }
        eventReconnect()
    }
    function markCameraReachable(reachable) {
        var id = cameraData && cameraData.id ? cameraData.id : 0
        if (id)
            zd_profile_manager.setCameraReachable(id, reachable)
    }
    function eventReconnect() {
        eventReconnecting = true
        blackScreen.visible = true
        stopVideo(false)
    }
    function updateBorders() { setViewport(x, y, width, height) }
    function updateFrame() {
        if (!initialized)
            initialize()
        if (isRenderStopped())
            return
        renderInMyContext()
        lib360utils.updateWin()
    }
    // The page closes without the usual close path (the live start or the
    // relay gave up): nothing of it stays on the screen or running.
    function dropPage(message) {
        // A busy text of the page (a broadcast starting) would hold the
        // window over a page that is gone.
        main.screenIndicator.message = ""
        // The page goes at once, so full screen ends with it.
        if (full_screen_manager.isFullScreen())
            doubleClick()
        showMessage(message)
        main.loaderPlayerScreen.source = ""
        state = "Closed"
        enabled = false
        updateFrameTimer.stop()
        stopRender()
        stopRecording()
        stopLiveStreamTimers()
    }
    // Busy texts set by the page itself end with the answer or, failing
    // one, with their time-out.
    function showBusy(text, timeout) {
        main.screenIndicator.message = text
        busyText = text
        timeout.restart()
    }
    // Seconds as "hh:mm:ss"; negative values as 0.
    function getTimeAsText(seconds) {
        var s = Math.max(0, Math.floor(seconds))
        function two(n) { return n < 10 ? "0" + n : "" + n }
        return two(Math.floor(s / 3600)) + ":" + two(Math.floor(s / 60) % 60) + ":" + two(s % 60)
    }
    // Closes the page through stopPlayer; with endStreaming a running live
    // broadcast ends too.
    function closePage(endStreaming) {
        needClosePlayerScreen = true
        if (endStreaming)
            needSetEventMode = true
        stopVideo(true)
    }
    // The page's dialogs go with it: one left over the next screen would
    // act on a page that is gone (start a broadcast nobody sees or can
    // stop). A dialog opened over the page since is not the page's. A trim
    // under way needs nothing of the page: it goes on, and its dialog tells
    // how it ended and closes then.
    function closePageDialogs() {
        if (pageDialog && main.loaderSettingsScreen.item === pageDialog && !pageDialog.cutting)
            main.loaderSettingsScreen.source = ""
        pageDialog = null
        main.youtubeStreamingLoader.source = ""
    }
    function stopRecording() { controls.stopRecording() }
    function stopLiveStreamTimers() { controls.stopLiveStreamTimers() }
    function deleteCurrentFile() { answers.deleteCurrentFile() }
    function interruptStream() { answers.interruptStream() }
    // The texts come also from the camera, the cloud and file names: markup
    // in them is shown, not rendered.
    function showMessage(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": text })
    }

    state: "Closed"
    states: [
        State { name: "Closed" },
        State { name: "CameraEvent" },
        State { name: "CameraP2P" },
        State { name: "ReStream" },
        State { name: "CameraUSB" },
        State { name: "PlayingURL" },
        State { name: "CameraSecurity" },
        State { name: "Video" },
        State { name: "EquirectangularVideo" },
        State { name: "Snapshot" },
        State { name: "Demo" },
        State { name: "ConvertingSnapshot" },
        State { name: "PrepareConverting" },
        State { name: "Encoding" }
    ]
    onStateChanged: {
        console.log("New player state: " + state)
        openFailure = ""
        openedFile = ""
        // A screen that gives the page up by its state alone leaves nothing
        // running behind the screens that follow: also the converting
        // screen, whose conversion ran the render timer on a page that had
        // already closed.
        if (state === "Closed") {
            playing = false
            updateFrameTimer.stop()
            usbSearchTimeout.stop()
            closePageDialogs()
            // A record of a closed page would poll and grow unseen, and the
            // next page would open with its record button still on.
            stopRecording()
            if (enabled) {
                // A photo taken from the converting photo waits no longer.
                clearPathSnapShots()
                stopRender()
                enabled = false
            }
            // A broadcast has no controls once its page is gone (the live
            // start or the restream gave up): it ends with the page, and so
            // does any output still running without its controls shown (the
            // item ignores the stop when none runs; a finished conversion
            // has ended its output before its screen sets this state).
            stopConverting(false)
            if (streaming) {
                isYoutubeStreaming = false
                isRtmpStreaming = false
                stopLiveStreamTimers()
            }
            needSetEventMode = false
        }
    }

    // A conversion's movie is listed in the gallery once complete, also
    // when its screen has gone meanwhile.
    onEncodingCompited: gallery_manager.releaseFile(outputUrl, true)

    onXChanged: updateBorders()
    onYChanged: updateBorders()
    onWidthChanged: updateBorders()
    onHeightChanged: updateBorders()
    onEnabledChanged: if (!enabled) audio_streamer.stopAudioRecord()
    onSound_is_activeChanged: sound = sound_is_active

    // A closed page takes no late news of its last source.
    onVideoStarted: {
        if (state === "Closed")
            return
        eventReconnecting = false
        if (!updateFrameTimer.running)
            updateFrameTimer.start()
        playing = true
        playButtonPlaying = true
        demoVideoFinished = false
        framesLosted = 0
        controls.resetSpeed()
    }
    onVideoShow: {
        if (state === "Closed")
            return
        if (!updateFrameTimer.running)
            updateFrameTimer.start()
        if (state === "Demo" || state === "Video" || state === "Snapshot" || state === "EquirectangularVideo")
            playing = true
        if (state === "Snapshot" || state === "EquirectangularVideo" || state === "Demo")
            applyDrawerParameters(true, true)
        if (isPaused())
            hitPause()
        // A file without a lens profile reports no videoStarted: the play
        // button follows its showing.
        if (playing)
            playButtonPlaying = !isPaused()
    }
    onFirstPainted: {
        updateBorders()
        blackScreen.visible = false
        if (cameraLive)
            markCameraReachable(true)
        switch (state) {
        case "Snapshot":
        case "Video":
        case "EquirectangularVideo":
            createScreenShotForFile(currentVideoName)
            break
        case "PrepareConverting":
            // The first picture stays on screen, paused, for the user to aim
            // the view by dragging before converting; a stopped render would
            // leave the frame black and the drag without a picture to turn.
            if (!isPaused())
                hitPause()
            break
        case "ConvertingSnapshot":
            // Taking the photo waits in an event loop: a later painted frame
            // must not take it again, and a page closed meanwhile stays closed.
            if (snapshotTaking)
                break
            snapshotTaking = true
            var written = takeSnapshotZD(videoUrl, true)
            snapshotTaking = false
            if (state !== "ConvertingSnapshot" || !enabled)
                break
            if (written)
                snapshotWritten = true
            else
                showMessage(qsTr("Cannot write photo. The storage is full."))
            closePage(false)
            break
        }
    }
    onStreamEOF: {
        switch (state) {
        case "Video":
        case "EquirectangularVideo":
        case "Demo":
            playButtonPlaying = false
            if (!isPaused())
                hitPause()
            stopRender()
            if (state === "Demo")
                playEquirectangularVideo(currentVideoPath)
            demoVideoFinished = true
            break
        case "CameraEvent":
        case "CameraUSB":
        case "CameraP2P":
        case "ReStream":
        case "PlayingURL":
            eventReconnect()
            break
        }
    }
    // The player gave the source up: a file it cannot open (at once) or one
    // that never appeared, an address after its reconnections. A file ends
    // the page with a message instead of an endless "Loading"; a camera
    // waits for a retry.
    onLoadingWindowShow: {
        if (what !== 2)
            return
        if (openedFile !== "" && ["Video", "EquirectangularVideo", "Snapshot"].indexOf(state) >= 0)
            dropPage(qsTr("This file cannot be played: it is not a video this program can open, or it is damaged."))
        else
            failOpening()
    }
    onFramesLost: {
        framesLosted += 1
        if (framesLosted !== 50)
            return
        switch (state) {
        case "CameraSecurity":
            securityTimeLine.reconnect()
            break
        case "CameraEvent":
        case "ReStream":
        case "CameraP2P":
        case "PlayingURL":
            if (!eventReconnecting)
                eventReconnect()
            break
        }
    }
    onPauseHit: playButtonPlaying = !bPaused

    Timer {
        id: updateFrameTimer
        interval: 10
        repeat: true
        onTriggered: glitem1.updateFrame()
    }

    // Counts lost-frame signals per window of its interval.
    Timer {
        id: frameLostTimer
        interval: 3000
        repeat: true
        running: true
        onTriggered: glitem1.framesLosted = 0
    }

    // A source that shows no picture in time is given up (the demo) or
    // reconnected (the live sources).
    Timer {
        id: disconnectTimer
        interval: glitem1.state === "Demo" ? 5000 : glitem1.cameraLive && !glitem1.streaming ? glitem1.cameraBoundMs : 20000
        repeat: true
        running: glitem1.loading
        onTriggered: {
            if (glitem1.cameraLive && !glitem1.streaming) {
                glitem1.failOpening()
                return
            }
            switch (glitem1.state) {
            case "Demo":
                glitem1.closePage(false)
                glitem1.showMessage(qsTr("Network error. Please check internet connection"))
                break
            case "CameraEvent":
                if (!glitem1.streaming)
                    glitem1.eventReconnect()
                break
            case "CameraSecurity":
                securityTimeLine.reconnect()
                break
            case "ReStream":
                glitem1.dropPage(qsTr("Failed to connect to Zelvo"))
                break
            }
        }
    }

    // The camera search over USB answers in time or is taken as no camera
    // (a search that hangs must not hold the busy text).
    Timer {
        id: usbSearchTimeout
        interval: 30000
        onTriggered: {
            if (main.screenIndicator.message !== glitem1.busyText || glitem1.state !== "CameraUSB")
                return
            main.screenIndicator.message = ""
            glitem1.showMessage(qsTr("Your camera should be connected via USB"))
            glitem1.closePage(true)
        }
    }

    // Covers the view while a source connects (no stale picture).
    Rectangle {
        id: blackScreen
        anchors.fill: parent
        color: Theme.black
        visible: false
    }

    Item {
        id: loadingIndicator
        objectName: "loadingIndicator"
        anchors.centerIn: parent
        width: 160
        height: 90
        visible: glitem1.loading
        property int dots: 1
        readonly property string text: qsTr("Loading") + ".".repeat(dots)

        Timer {
            interval: 1000
            repeat: true
            running: loadingIndicator.visible
            onRunningChanged: if (running) loadingIndicator.dots = 1
            onTriggered: loadingIndicator.dots = loadingIndicator.dots % 3 + 1
        }
        ZDIndicator {
            id: loadingMark
            width: 40
            height: 40
            anchors.horizontalCenter: parent.horizontalCenter
            running: loadingIndicator.visible
        }
        Text {
            id: loadingText
            objectName: "loadingText"
            anchors.top: loadingMark.bottom
            anchors.topMargin: Theme.spacingMedium
            // Left-aligned in a fixed box: the text does not shift as dots come and go.
            x: (parent.width - loadingMetrics.width) / 2
            text: loadingIndicator.text
            color: Theme.white
            font.pixelSize: Theme.textLarge
        }
        TextMetrics {
            id: loadingMetrics
            font: loadingText.font
            text: qsTr("Loading...")
        }
    }

    // A camera given up: what failed, and a retry (the header's back button
    // is the way back).
    Column {
        id: openFailurePanel
        objectName: "openFailure"
        z: 5
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 480)
        spacing: Theme.spacingLarge
        visible: glitem1.enabled && glitem1.openFailure !== ""
        Text {
            objectName: "openFailureText"
            width: parent.width
            text: glitem1.openFailure
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.white
            font.pixelSize: Theme.textLarge
        }
        ZDButton {
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: qsTr("Try again")
            onClicked: glitem1.retryOpening()
        }
    }

    PlayerControls {
        id: controls
        anchors.fill: parent
        player: glitem1
    }

    PlayerServiceAnswers {
        id: answers
        player: glitem1
    }

    TimeLineVideo {
        id: videoTimeLine
        z: 2
        glitem: glitem1
        visible: ["Video", "EquirectangularVideo", "Demo"].indexOf(glitem1.state) >= 0 && glitem1.playing && !blackScreen.visible
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: Theme.spacingNormal; bottomMargin: 60 }
    }

    TimeLineSecurity {
        id: securityTimeLine
        z: 2
        glitem: glitem1
        cameraId: glitem1.cameraData && glitem1.cameraData.id ? glitem1.cameraData.id : 0
        intervalName: buttonInterval.currentIntarvalName
        visible: glitem1.state === "CameraSecurity" && !(glitem1.sharedData && glitem1.sharedData.is_shared)
        anchors { left: parent.left; right: buttonInterval.left; bottom: parent.bottom; margins: Theme.spacingNormal; bottomMargin: 60 }
    }
    Connections { target: glitem1; function onUpdateSliderPosition() { securityTimeLine.needUpdateSliderPosition() } }

    TimeZoomElement {
        id: buttonInterval
        z: 2
        visible: securityTimeLine.visible
        anchors { right: parent.right; bottom: parent.bottom; margins: Theme.spacingNormal; bottomMargin: 60 }
    }

    CurrentDatePanel {
        id: currentDatePanel
        z: 2
        currentSliderValue: securityTimeLine.currentSliderValue
        cameraId: securityTimeLine.cameraId
        videoPaused: glitem1.m_paused
        visible: glitem1.state === "CameraSecurity" && !blackScreen.visible
        anchors { left: parent.left; top: parent.top; margins: Theme.spacingNormal }
    }

    DynamicstitchSlider {
        id: dinamicstitchSlider
        visible: glitem1.state === "PlayingURL" && !glitem1.streaming
        anchors { right: parent.right; rightMargin: Theme.spacingWide; verticalCenter: parent.verticalCenter }
        height: Math.min(260, parent.height * 0.5)
        onCurrentSliderValueChanged: glitem1.stitchQuality = currentSliderValue
    }

    ThetastitchSlider {
        id: thetastitchSlider
        visible: glitem1.state === "PlayingURL" && !glitem1.streaming
        anchors { right: dinamicstitchSlider.left; rightMargin: Theme.spacingSmall; verticalCenter: parent.verticalCenter }
        height: Math.min(260, parent.height * 0.5)
        onValueChanged: glitem1.updateStitchThetaFactor(0, value * value)
    }

    PlayerGestures {
        id: gestures
        anchors.fill: parent
        player: glitem1
    }
}
