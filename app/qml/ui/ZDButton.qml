import QtQuick 2.15

// The primary (orange) button.
Rectangle {
    id: button
    property string textButton: ""
    property bool whiteMode: false
    signal clicked()
    width: 239
    height: 46
    radius: 4
    clip: true
    color: "#c97327"
    opacity: area.pressed ? 0.6 : 1
    Rectangle {
        anchors.fill: parent
        anchors.margins: 1
        radius: 4
        gradient: Gradient {
            GradientStop { position: 0; color: "#f48e34" }
            GradientStop { position: 1; color: "#e07e27" }
        }
    }
    Text {
        anchors.centerIn: parent
        text: button.textButton
        font.pixelSize: 18
        font.family: latoRegular.name
        color: button.whiteMode ? "black" : button.enabled ? "#ffffff" : "#ce7939"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
