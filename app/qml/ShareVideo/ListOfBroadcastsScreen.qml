import QtQuick 2.15
import QtQuick.Controls 2.15 as Controls
import "../ui"

// The channel's live broadcasts: continue one, or make a new one.
Rectangle {
    id: screen
    objectName: "ListOfBroadcastsScreen"
    property var listOfBroadcasts: []
    property alias list: list
    property alias startButton: startButton
    // The screen asked for a broadcast's stream and waits for the answer.
    property bool waiting: false
    color: Theme.background

    function close() { main.youtubeStreamingLoader.source = "" }
    function start() {
        if (list.currentIndex < 0)
            return
        var entry = listOfBroadcasts[list.currentIndex]
        waiting = true
        main.screenIndicator.message = qsTr("Get live stream...")
        live_stream_manager.getLiveStream(String(entry.boundStream_id || ""), String(entry.id || ""))
    }
    Component.onCompleted: {
        for (var i = 0; i < listOfBroadcasts.length; ++i)
            console.log("[ListOfBroadcastsScreen]: " + listOfBroadcasts[i].title + " " + listOfBroadcasts[i].url)
    }
    Connections {
        target: live_stream_manager
        function onLiveStreamRecieved(success) {
            if (!screen.waiting)
                return
            screen.waiting = false
            main.screenIndicator.message = ""
            if (success) {
                main.glitem1.isYoutubeStreaming = true
                screen.close()
                main.startLiveStream()
            } else {
                main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message":
                    qsTr("You can't continue this broadcast. Resolution of the selected broadcast isn't supported.") })
            }
        }
    }

    MouseArea { anchors.fill: parent }
    ShareHeader {
        id: header
        width: parent.width
        title: qsTr("Select Broadcast")
        onCloseClicked: screen.close()
    }
    Column {
        anchors.top: header.bottom
        anchors.topMargin: Theme.spacingLarge
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Theme.spacingLarge
        ListView {
            id: list
            objectName: "broadcastList"
            width: Theme.shareColumnWidth + 60
            height: Math.min(400, count * 100)
            clip: true
            currentIndex: -1
            model: screen.listOfBroadcasts
            Controls.ScrollBar.vertical: Controls.ScrollBar { policy: Controls.ScrollBar.AsNeeded }
            delegate: Rectangle {
                width: list.width
                height: 100
                color: ListView.isCurrentItem ? Theme.listRowCurrent : "transparent"
                Image {
                    id: thumb
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    height: 80
                    width: 142
                    fillMode: Image.PreserveAspectFit
                    cache: false
                    source: modelData.url ? String(modelData.url) : ""
                }
                Text {
                    anchors.left: thumb.right
                    anchors.leftMargin: Theme.spacingMedium
                    anchors.right: when.left
                    anchors.rightMargin: Theme.spacingMedium
                    anchors.verticalCenter: parent.verticalCenter
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    text: modelData.title ? String(modelData.title) : ""
                    color: Theme.text
                    font.pixelSize: Theme.textNormal
                    font.family: latoRegular.name
                }
                Text {
                    id: when
                    anchors.right: parent.right
                    anchors.rightMargin: Theme.spacingSmall
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.PlainText
                    text: modelData.publishedAt ? String(modelData.publishedAt) : ""
                    color: Theme.hintText
                    font.pixelSize: Theme.textBody
                    font.family: latoRegular.name
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: list.currentIndex = index
                }
            }
        }
        ZDButton {
            id: startButton
            objectName: "startButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: "\u25b6 " + qsTr("Start Streaming")
            enabled: list.currentIndex >= 0
            opacity: enabled ? 1 : 0.5
            onClicked: screen.start()
        }
        ZDButton {
            kind: "secondary"
            objectName: "newBroadcastButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: qsTr("Create New Broadcast")
            onClicked: main.youtubeStreamingLoader.setSource("qrc:/qml/ShareVideo/YoutubeStreamingScreen.qml")
        }
    }
}
