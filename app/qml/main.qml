import QtQuick 2.15
import QtQuick.Window 2.15

Rectangle {
    id: root
    width: 1200
    height: 700
    color: "#1d1f24"

    Text {
        anchors.centerIn: parent
        text: "Zelvo Desk"
        color: "#e8e8e8"
        font.family: "Lato"
        font.pixelSize: 36
    }
}
