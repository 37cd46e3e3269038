import QtQuick 2.15

// The orange "Add files" button of the gallery's header.
Rectangle {
    id: button
    signal clicked()
    width: 120
    height: 41
    radius: 4
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.1)
    gradient: Gradient {
        GradientStop { position: 0; color: area.pressed ? "#f9ba83" : area.containsMouse ? "#ec984f" : "#ffaa5f" }
        GradientStop { position: 1; color: area.pressed ? "#f6a258" : area.containsMouse ? "#f08526" : "#f48e34" }
    }

    Row {
        anchors.centerIn: parent
        spacing: 8
        // The plus sign, drawn: two white bars.
        Item {
            id: plus
            width: 12
            height: 12
            anchors.verticalCenter: parent.verticalCenter
            Rectangle { anchors.centerIn: parent; width: 12; height: 2; color: "#ffffff" }
            Rectangle { anchors.centerIn: parent; width: 2; height: 12; color: "#ffffff" }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Add files")
            color: "#ffffff"
            font.pixelSize: 16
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
