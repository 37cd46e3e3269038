import QtQuick 2.15

// A header button drawn with a symbol: orange while hovered, lighter while
// pressed.
Item {
    id: button
    property string glyph: ""
    signal clicked()
    implicitWidth: 28
    implicitHeight: 28
    Text {
        anchors.centerIn: parent
        text: button.glyph
        font.pixelSize: 24
        color: area.pressed ? "#ffa657" : area.containsMouse ? "#de7f2b" : "#5e5e5e"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        anchors.margins: -10
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
