import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// The 56-pixel header of a sharing or streaming screen: its title in the
// middle and a close button at the right.
Rectangle {
    id: header
    property string title: ""
    signal closeClicked()
    height: Theme.headerHeight
    color: Theme.white
    Text {
        anchors.centerIn: parent
        text: header.title
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: Theme.textTitle
        font.family: latoBold.name
    }
    Text {
        objectName: "closeButton"
        anchors.right: parent.right
        anchors.rightMargin: 18
        anchors.verticalCenter: parent.verticalCenter
        text: "\u2715"
        color: Theme.text
        font.pixelSize: Theme.textHeading
        MouseArea {
            id: closeArea
            anchors.fill: parent
            anchors.margins: -Theme.spacingSmall
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: header.closeClicked()
        }
        ToolTip.visible: closeArea.containsMouse
        ToolTip.text: qsTr("Close")
        ToolTip.delay: 500
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.rule
    }
}
