import QtQuick 2.15

// The busy indicator over the window, shown while `message` is not empty.
// During a live broadcast nothing is dimmed and clicks reach the items
// beneath.
Item {
    id: screen
    property string message: ""
    // The player goes before the window when the program quits.
    readonly property bool blocking: !(main.glitem1 && main.glitem1.isYoutubeStreaming)
    anchors.fill: parent
    onEnabledChanged: if (!enabled) message = ""

    MouseArea {
        anchors.fill: parent
        visible: screen.blocking
        enabled: visible
    }
    Rectangle {
        anchors.fill: parent
        color: Theme.black
        opacity: 0.4
        visible: screen.blocking
    }
    Rectangle {
        width: 520
        height: label.height + busy.height + 50
        radius: 10
        anchors.centerIn: parent
        color: Theme.white
        Text {
            id: label
            y: 20
            anchors.left: parent.left; anchors.right: parent.right
            anchors.leftMargin: Theme.spacingWide; anchors.rightMargin: Theme.spacingWide
            text: screen.message
            textFormat: Text.PlainText
            font.pixelSize: Theme.textNormal
            font.family: regularFont.name
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        ZDIndicator {
            id: busy
            width: 30; height: 30
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: label.bottom; anchors.topMargin: Theme.spacingNormal
            running: screen.visible
        }
    }
}
