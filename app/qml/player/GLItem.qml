import QtQuick 2.15
import ZuvevoruZida 1.0 as ZD
import CppImport 1.0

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

    property alias securityTimeLine: securityTimeLine
    property alias updateFrameTimer: updateFrameTimer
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
    function playerScreenOpened() {}
    function playVideo(url) {}
    function playEquirectangularVideo(url) {}
    function stopVideo(needStopRecord) {}
    function stopPlayer() {}
    function next() {}
    function eventReconnect() {}
    function updateBorders() { setViewport(x, y, width, height) }
    function updateFrame() {}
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
    function stopRecording() { controls.stopRecording() }
    function stopLiveStreamTimers() { controls.stopLiveStreamTimers() }
    function deleteCurrentFile() { answers.deleteCurrentFile() }
    function interruptStream() { answers.interruptStream() }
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
    onStateChanged: console.log("New player state: " + state)

    Timer {
        id: updateFrameTimer
        interval: 10
        repeat: true
        onTriggered: glitem1.updateFrame()
    }

    // Covers the view while a source connects (no stale picture).
    Rectangle {
        id: blackScreen
        anchors.fill: parent
        color: "black"
        visible: false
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
        glitem: glitem1
        visible: false
    }

    TimeLineSecurity {
        id: securityTimeLine
        visible: false
    }

    TimeZoomElement {
        id: buttonInterval
        visible: false
    }

    CurrentDatePanel {
        id: currentDatePanel
        visible: false
    }

    DynamicstitchSlider {
        id: dinamicstitchSlider
        visible: glitem1.state === "PlayingURL" && !glitem1.streaming
        anchors { right: parent.right; rightMargin: 20; verticalCenter: parent.verticalCenter }
        height: Math.min(260, parent.height * 0.5)
        onCurrentSliderValueChanged: glitem1.stitchQuality = currentSliderValue
    }

    ThetastitchSlider {
        id: thetastitchSlider
        visible: glitem1.state === "PlayingURL" && !glitem1.streaming
        anchors { right: dinamicstitchSlider.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
        height: Math.min(260, parent.height * 0.5)
    }

    PlayerGestures {
        id: gestures
        anchors.fill: parent
        player: glitem1
    }
}
