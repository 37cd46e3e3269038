import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// Streams the view to an RTMP address the user gives.
Item {
    id: screen
    objectName: "RTMPStreamingScreen"
    readonly property bool startEnabled: urlField.text.trim() !== ""
    property alias urlField: urlField
    property alias quality: quality
    property alias startButton: startButton

    function close() { main.loaderSettingsScreen.source = "" }
    function start() {
        if (!startEnabled)
            return
        var address = urlField.text.trim()
        var row = quality.chosen
        var player = main.glitem1
        // A broadcast of a page that has closed would run with nothing on
        // screen to show or stop it.
        if (player.state === "Closed" || !player.enabled) {
            close()
            return
        }
        player.stopRender()
        close()
        main.startRTMPStream()
        player.startLiveStreamYoutube(address, row.width, row.height)
    }
    focus: true
    Keys.onEscapePressed: close()

    Rectangle {
        objectName: "backdrop"
        anchors.fill: parent
        color: Theme.black
        opacity: 0.4
        MouseArea { anchors.fill: parent; onClicked: screen.close() }
    }
    Rectangle {
        anchors.centerIn: parent
        width: 619
        height: column.height + header.height + 48
        radius: 4
        color: Theme.background
        MouseArea { anchors.fill: parent }
        ShareHeader {
            id: header
            width: parent.width
            title: qsTr("RTMP Streaming")
            onCloseClicked: screen.close()
        }
        Column {
            id: column
            anchors.top: header.bottom
            anchors.topMargin: Theme.spacingWide
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Theme.spacingMedium
            Text {
                text: qsTr("RTMP url:")
                color: Theme.text
                font.pixelSize: Theme.textNormal
                font.family: latoBold.name
            }
            ShareTextField {
                id: urlField
                objectName: "urlField"
                placeholderText: qsTr("  Enter RTMP url")
                maximumLength: 100
            }
            QualitySlider { id: quality }
            ZDButton {
                id: startButton
                objectName: "startButton"
                anchors.horizontalCenter: parent.horizontalCenter
                textButton: "\u25c9 " + qsTr("Start Streaming")
                enabled: screen.startEnabled
                opacity: enabled ? 1 : 0.5
                onClicked: screen.start()
            }
        }
    }
}
