import QtQuick 2.15

// The secondary (white) button.
Rectangle {
    id: button
    property string textButton: ""
    signal clicked()
    width: 239
    height: 46
    radius: 4
    clip: true
    border.color: "#c6c6c6"
    gradient: Gradient {
        GradientStop { position: 0; color: area.pressed ? "#ffffff" : area.containsMouse ? "#ececec" : "#fcfcfc" }
        GradientStop { position: 1; color: area.pressed ? "#ffffff" : area.containsMouse ? "#eaeaea" : "#f1f1f1" }
    }
    Text {
        anchors.centerIn: parent
        text: button.textButton
        font.pixelSize: 16
        font.family: latoMedium.name
        color: button.enabled ? "#3d3d3d" : "lightgray"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
