import QtQuick 2.15
import "../ui"

// Trimming overlay over the position slider of recorded videos: two handles
// that keep at least one handle's width apart, and the picked span above.
Item {
    id: crop
    property var glitem: null
    property real sliderDuration: 0
    readonly property int handleWidth: 14
    property alias leftHandle: leftHandle
    property alias rightHandle: rightHandle
    property alias rangeText: rangeText.text
    height: 24

    function updateData() {
        leftHandle.x = 0
        rightHandle.x = Math.max(0, width - handleWidth)
        updateTimeText(0)
    }
    function getStartTime() { return width > 0 ? sliderDuration * leftHandle.x / width : 0 }
    // The right handle's right edge: with both handles at the ends the span
    // is the whole recording, so one of just the minimum length can be cut.
    function getEndTime() { return width > 0 ? sliderDuration * (rightHandle.x + handleWidth) / width : 0 }
    function format(seconds) { return glitem ? glitem.getTimeAsText(seconds) : "" }
    function updateTimeText(x) {
        rangeText.text = format(getStartTime()) + " - " + format(getEndTime())
    }

    // A new width (full screen and back) keeps the picked span: the handles
    // stand for times, and the text and the cut must still agree. A right
    // handle at the end stays at the end.
    property real laidOutWidth: 0
    onWidthChanged: {
        var before = laidOutWidth
        laidOutWidth = width
        if (before <= 0)
            return
        var atEnd = rightHandle.x >= before - handleWidth
        var right = atEnd ? width - handleWidth : (rightHandle.x + handleWidth) * width / before - handleWidth
        right = Math.max(0, Math.min(right, width - handleWidth))
        var left = Math.max(0, Math.min(leftHandle.x * width / before, right - handleWidth))
        leftHandle.x = left
        rightHandle.x = right
        updateTimeText(0)
    }
    onSliderDurationChanged: updateTimeText(0)

    Rectangle {
        anchors.left: leftHandle.right
        anchors.right: rightHandle.left
        anchors.top: parent.top
        height: 4
        color: Theme.trimSelection
    }
    Rectangle {
        anchors.left: leftHandle.right
        anchors.right: rightHandle.left
        anchors.bottom: parent.bottom
        height: 4
        color: Theme.trimSelection
    }

    Rectangle {
        id: leftHandle
        width: crop.handleWidth
        height: crop.height
        radius: 3
        color: Theme.trimSelection
        onXChanged: crop.updateTimeText(x)
        Row {
            anchors.centerIn: parent
            spacing: 3
            Rectangle { width: 1; height: 9; color: Theme.white }
            Rectangle { width: 1; height: 9; color: Theme.white }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.SizeHorCursor
            drag.target: leftHandle
            drag.axis: Drag.XAxis
            drag.minimumX: 0
            drag.maximumX: rightHandle.x - crop.handleWidth
        }
    }

    Rectangle {
        id: rightHandle
        width: crop.handleWidth
        height: crop.height
        radius: 3
        color: Theme.trimSelection
        onXChanged: crop.updateTimeText(x)
        Row {
            anchors.centerIn: parent
            spacing: 3
            Rectangle { width: 1; height: 9; color: Theme.white }
            Rectangle { width: 1; height: 9; color: Theme.white }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.SizeHorCursor
            drag.target: rightHandle
            drag.axis: Drag.XAxis
            drag.minimumX: leftHandle.x + crop.handleWidth
            drag.maximumX: crop.width - crop.handleWidth
        }
    }

    Item {
        id: label
        width: 100
        height: 20
        x: (leftHandle.x + rightHandle.x + crop.handleWidth) / 2 - width / 2
        y: -height - 10
        Rectangle {
            width: 10
            height: 10
            rotation: 45
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.verticalCenter: parent.bottom
            color: Theme.sliderCallout
        }
        Rectangle {
            anchors.fill: parent
            radius: 3
            color: Theme.sliderCallout
        }
        Text {
            id: rangeText
            anchors.centerIn: parent
            font.pixelSize: Theme.textTiny
            font.family: latoRegular.name
            color: Theme.sliderText
        }
    }
}
