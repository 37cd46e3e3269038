import QtQuick 2.15
import "../ui"

// Framing overlay over the video before a conversion starts: a 16:9 frame
// at 60 % of the height, the rest dimmed, and a hint under the frame. The
// drags go through to the player beneath.
Item {
    id: mask
    readonly property alias frame: frame

    Item {
        id: frame
        objectName: "frame"
        height: Math.round(mask.height * 0.6)
        width: Math.round(height * 16 / 9)
        anchors.centerIn: parent

        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.color: Theme.white
            border.width: 1
            opacity: 0.7
        }
        // The corner marks.
        Repeater {
            model: 4
            Item {
                readonly property bool atRight: index % 2 === 1
                readonly property bool atBottom: index >= 2
                x: atRight ? frame.width - 20 : 0
                y: atBottom ? frame.height - 20 : 0
                width: 20
                height: 20
                Rectangle { width: 20; height: 2; y: parent.atBottom ? 18 : 0; color: Theme.white }
                Rectangle { width: 2; height: 20; x: parent.atRight ? 18 : 0; color: Theme.white }
            }
        }
    }

    // ---- the dimmed surroundings ----
    Rectangle { x: 0; y: 0; width: mask.width; height: frame.y; color: Theme.black; opacity: 0.4 }
    Rectangle {
        x: 0; y: frame.y + frame.height
        width: mask.width; height: mask.height - y
        color: Theme.black; opacity: 0.4
    }
    Rectangle { x: 0; y: frame.y; width: frame.x; height: frame.height; color: Theme.black; opacity: 0.4 }
    Rectangle {
        x: frame.x + frame.width; y: frame.y
        width: mask.width - x; height: frame.height
        color: Theme.black; opacity: 0.4
    }

    // The finger icon: a fingertip over a drag arrow.
    Item {
        id: finger
        width: 24
        height: 24
        anchors.horizontalCenter: parent.horizontalCenter
        y: frame.y + frame.height + 11
        Rectangle {
            width: 10; height: 14; radius: 5
            anchors.horizontalCenter: parent.horizontalCenter
            color: Theme.white
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            text: "\u2194"
            color: Theme.white
            font.pixelSize: Theme.textNote
        }
    }
    Text {
        objectName: "hint"
        anchors.top: finger.bottom
        anchors.topMargin: 6
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(mask.width - 20, frame.width)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: qsTr("Drag the frame to direct the camera when the video starts")
        color: Theme.white
        font.pixelSize: Theme.textSmall
        font.family: latoRegular.name
    }
}
