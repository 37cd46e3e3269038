import QtQuick 2.15
import "../ui"

// Zoom of the cloud-recording timeline: the visible span per page. A click
// opens the list of spans above the button; a row picks one.
Item {
    id: zoom
    property int currentIntervalIndex: 0
    readonly property var intervalNames: ["6h", "2h", "1h", "30m", "15m", "5m"]
    property string currentIntarvalName: intervalNames[currentIntervalIndex] || intervalNames[0]
    property bool intervalListOpened: false
    width: 44
    height: 44

    onEnabledChanged: if (!enabled) intervalListOpened = false

    function toggle() { intervalListOpened = !intervalListOpened }
    function select(index) {
        if (index >= 0 && index < intervalNames.length)
            currentIntervalIndex = index
        intervalListOpened = false
    }

    Rectangle {
        id: face
        anchors.fill: parent
        radius: 4
        color: Theme.overlayPanel
        opacity: buttonArea.pressed || zoom.intervalListOpened ? 0.5 : 1
        Text {
            anchors.centerIn: parent
            text: zoom.currentIntarvalName
            color: Theme.white
            font.pixelSize: Theme.textLabel
            font.bold: true
            font.family: latoBold.name
        }
        MouseArea {
            id: buttonArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: zoom.toggle()
        }
    }

    Rectangle {
        id: list
        visible: zoom.intervalListOpened
        width: parent.width
        height: column.height
        anchors.bottom: parent.top
        anchors.bottomMargin: Theme.spacingTiny
        color: Theme.overlayPanel
        radius: 4
        Column {
            id: column
            width: parent.width
            Repeater {
                model: zoom.intervalNames
                Item {
                    width: column.width
                    height: 30
                    Text {
                        anchors.centerIn: parent
                        text: modelData
                        color: Theme.white
                        font.pixelSize: Theme.textNote
                        font.bold: true
                        font.family: latoBold.name
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: zoom.select(index)
                    }
                }
            }
        }
    }
}
