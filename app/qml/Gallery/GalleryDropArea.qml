import QtQuick 2.15
import "../ui"
import "GallerySections.js" as GallerySections

// Files dragged onto the gallery page: only a drag whose every entry is a
// file the gallery shows is taken, and while one hovers the list area is
// covered by a highlight that says so.
Item {
    id: dropLayer

    // The page cannot take a drop now (a panel is open, the scroll bar held).
    property bool blocked: false
    readonly property bool highlighted: dropArea.containsDrag && !blocked
    property alias area: dropArea
    signal filesDropped(var paths)

    DropArea {
        id: dropArea
        objectName: "dropArea"
        anchors.fill: parent
        anchors.margins: 25
        property var droppedPaths: []
        onEntered: {
            var paths = GallerySections.acceptedDrop(drag.urls)
            if (paths === null) {
                // One entry the gallery does not take refuses the whole drag.
                // Only this drag: the next one, which may come straight from
                // another window without the pointer crossing the page, is
                // judged on its own.
                droppedPaths = []
                drag.accepted = false
                return
            }
            droppedPaths = paths
            drag.accept(Qt.CopyAction)
        }
        onDropped: {
            var paths = droppedPaths
            droppedPaths = []
            if (paths.length === 0)
                return
            drop.accept(Qt.CopyAction)
            dropLayer.filesDropped(paths)
        }
    }

    Item {
        id: dropHighlight
        objectName: "dropHighlight"
        visible: dropLayer.highlighted
        anchors.fill: parent
        anchors.topMargin: 80 + 9
        anchors.bottomMargin: 9
        anchors.leftMargin: Theme.spacingNormal
        anchors.rightMargin: Theme.spacingNormal
        Rectangle {
            anchors.fill: parent
            color: Theme.white
            opacity: 0.5
        }
        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.color: Theme.accent
            border.width: 2
        }
        Rectangle {
            width: 377
            height: 56
            radius: 5
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 32
            color: Theme.white
            border.color: Theme.accent
            border.width: 2
            Row {
                anchors.centerIn: parent
                spacing: Theme.spacingMedium
                // An upward arrow, drawn.
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2191"
                    color: Theme.accent
                    font.pixelSize: Theme.textHeading
                    font.bold: true
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Drop files to attach them to the gallery")
                    color: Theme.dropHintText
                    font.pixelSize: Theme.textBody
                    font.bold: true
                }
            }
        }
    }
}
