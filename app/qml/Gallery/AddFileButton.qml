import QtQuick 2.15
import "../ui"

// The orange "Add files" button of the gallery's header.
Rectangle {
    id: button
    signal clicked()
    width: 120
    height: 41
    radius: 4
    border.width: 1
    border.color: Theme.addFileBorder
    gradient: Gradient {
        GradientStop { position: 0; color: area.pressed ? Theme.addFilePressedTop : area.containsMouse ? Theme.addFileHoveredTop : Theme.addFileTop }
        GradientStop { position: 1; color: area.pressed ? Theme.addFilePressedBottom : area.containsMouse ? Theme.addFileHoveredBottom : Theme.accent }
    }

    Row {
        anchors.centerIn: parent
        spacing: Theme.spacingSmall
        // The plus sign, drawn: two white bars.
        Item {
            id: plus
            width: 12
            height: 12
            anchors.verticalCenter: parent.verticalCenter
            Rectangle { anchors.centerIn: parent; width: 12; height: 2; color: Theme.white }
            Rectangle { anchors.centerIn: parent; width: 2; height: 12; color: Theme.white }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Add files")
            color: Theme.white
            font.pixelSize: Theme.textNormal
            font.family: latoMedium.name
        }
    }

    MouseArea {
        id: area
        objectName: "addFilesArea"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
