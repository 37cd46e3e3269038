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
    color: area.pressed ? "#ee6c65" : area.containsMouse ? "#bf4741" : "#db524b"
    border.color: Qt.rgba(0, 0, 0, 0.1)
    Text {
        anchors.centerIn: parent
        text: button.textButton
        font.pixelSize: 16
        font.family: latoMedium.name
        color: "#ffffff"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
