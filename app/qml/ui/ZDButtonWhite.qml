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
    border.color: Theme.grey198
    gradient: Gradient {
        GradientStop { position: 0; color: area.pressed ? Theme.white : area.containsMouse ? Theme.grey236 : Theme.grey252 }
        GradientStop { position: 1; color: area.pressed ? Theme.white : area.containsMouse ? Theme.separator : Theme.grey241 }
    }
    Text {
        anchors.centerIn: parent
        text: button.textButton
        font.pixelSize: Theme.textNormal
        font.family: latoMedium.name
        color: button.enabled ? Theme.grey61 : Theme.grey211
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
