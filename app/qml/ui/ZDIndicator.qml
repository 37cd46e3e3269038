import QtQuick 2.15

// A turning busy mark, one turn a second.
Item {
    id: indicator
    property bool running: true
    implicitWidth: 30
    implicitHeight: 30
    Rectangle {
        id: ring
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: Math.max(2, width / 8)
        border.color: Theme.accent
        visible: indicator.running
        Rectangle {
            width: ring.border.width * 1.6
            height: width
            radius: width / 2
            color: Theme.white
            x: (ring.width - width) / 2
            y: -width * 0.2
        }
        RotationAnimation on rotation {
            from: 0; to: 360; duration: 1000
            loops: Animation.Infinite
            running: indicator.running && indicator.visible
        }
    }
}
