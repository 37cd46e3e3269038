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
    color: Theme.primaryFrame
    opacity: area.pressed ? 0.6 : 1
    Rectangle {
        anchors.fill: parent
        anchors.margins: 1
        radius: 4
        gradient: Gradient {
            GradientStop { position: 0; color: Theme.accent }
            GradientStop { position: 1; color: Theme.primaryShade }
        }
    }
    Text {
        anchors.centerIn: parent
        text: button.textButton
        font.pixelSize: Theme.textLarge
        font.family: latoRegular.name
        color: button.whiteMode ? Theme.black : button.enabled ? Theme.white : Theme.primaryDisabledText
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
