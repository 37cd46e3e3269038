import QtQuick 2.15

// The destructive (red) button.
Rectangle {
    id: button
    property string textButton: ""
    signal clicked()
    width: 239
    height: 46
    radius: 4
    clip: true
    color: area.pressed ? Theme.destructivePressed : area.containsMouse ? Theme.destructiveHovered : Theme.destructive
    border.color: Theme.shade10
    Text {
        anchors.centerIn: parent
        text: button.textButton
        font.pixelSize: Theme.textNormal
        font.family: latoMedium.name
        color: Theme.white
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
