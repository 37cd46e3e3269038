import QtQuick 2.15
import CppImport 1.0
import "../ui"

// A live stream from another maker's camera to the video platform. No
// flow of the program opens it; it loads, and says when no such camera is
// attached.
Rectangle {
    id: screen
    objectName: "ExtCamStreamScreen"
    property bool streaming: false
    color: Theme.background

    function showMessage(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": text })
    }
    function startOrStop() {
        if (streaming) {
            streamer.stopStream()
            live_stream_manager.stopLiveStream()
            streaming = false
            return
        }
        if (!streamer.findCamera()) {
            showMessage(qsTr("External camera not found"))
            return
        }
        main.screenIndicator.message = qsTr("Authorization...")
        social_network_manager.setMainState(SocialNetworkManager.MN_LOGIN_FOR_STREAMING)
        social_network_manager.openGoogleWebView(true)
    }
    function pause() {
        streamer.stopStream()
        live_stream_manager.stopTimer()
        streaming = false
    }

    // The answers of the other maker's camera, which no build supports:
    // none is ever found, and nothing opens or streams.
    QtObject {
        id: streamer
        function findCamera() { return false }
        function openCamera() { return false }
        function startStream(url) { return false }
        function stopStream() { return true }
    }
    Connections {
        target: live_stream_manager
        enabled: screen.visible
        function onListOfBroadcastsRecieved(listOfBroadcasts) {
            main.screenIndicator.message = ""
            if (listOfBroadcasts && listOfBroadcasts.length > 0)
                main.youtubeStreamingLoader.setSource("qrc:/qml/ShareVideo/ListOfBroadcastsScreen.qml",
                                                      { "listOfBroadcasts": listOfBroadcasts })
            else
                main.youtubeStreamingLoader.setSource("qrc:/qml/ShareVideo/YoutubeStreamingScreen.qml")
        }
        function onErrorLiveStream(error_message) { screen.showMessage(error_message) }
        function onPermisionError() {
            main.youtubeStreamingLoader.source = ""
            main.screenIndicator.message = ""
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", {
                "message": qsTr("Live stream is not enabled. Go to your youtube account settings and enable Live streaming"),
                "before_ok_function": function () { main.openLink("https://www.youtube.com/features") }
            })
        }
        function onLiveStreamIsStarted() { main.screenIndicator.message = "" }
        function onStreamIsCompleted() {
            streamer.stopStream()
            screen.streaming = false
            screen.showMessage(qsTr("Live stream is completed"))
        }
        function onNeedStartLiveStream(streamUrl, streamWidth, streamHeight) {
            if (!streamer.openCamera()) {
                screen.showMessage(qsTr("Can't open stream from the camera"))
            } else if (!streamer.startStream(streamUrl)) {
                screen.showMessage(qsTr("Can't start stream"))
            } else {
                screen.streaming = true
                return
            }
            main.screenIndicator.message = ""
            streamer.stopStream()
        }
    }

    MouseArea { anchors.fill: parent }
    ShareHeader {
        id: header
        width: parent.width
        title: qsTr("Life Stream from Zelvo")
        onCloseClicked: main.mainStackView.back("qrc:/qml/CameraListScreen.qml")
    }
    Column {
        anchors.centerIn: parent
        spacing: 18
        ZDIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            running: screen.streaming
        }
        ZDButton {
            objectName: "startButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: screen.streaming ? qsTr("Stop stream") : qsTr("Start stream")
            onClicked: screen.startOrStop()
        }
        ZDButton {
            kind: "secondary"
            objectName: "pauseButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: qsTr("Pause stream")
            enabled: screen.streaming
            opacity: enabled ? 1 : 0.5
            onClicked: screen.pause()
        }
    }
}
