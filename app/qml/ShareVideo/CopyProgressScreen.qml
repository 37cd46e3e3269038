import QtQuick 2.15
import "../ui"

// The copy-progress panel over the whole window while files are copied into
// the gallery. Closing it stops the copy. A copy saved under a new name
// beside a different file of its own name is listed, and the panel then
// stays once the copy is done until the user closes it.
Item {
    id: copyScreen
    objectName: "CopyProgressScreen"
    anchors.fill: parent

    property int progress: 0
    property string kb: ""
    readonly property string progressText: progress + "%   (" + kb + ")"
    property var renamed: []
    property bool done: false
    readonly property string renamedText: renamed.length === 0 ? ""
        : qsTr("Kept beside the file of the same name in the gallery:") + "\n" + renamed.join("\n")

    // Decimal megabytes, raised to the next whole number.
    function megabytes(bytes) {
        return Math.ceil(bytes / 1000000) + "Mb"
    }
    function close() {
        main.loaderSettingsScreen.source = ""
        gallery_manager.stopCopyFiles()
    }

    Connections {
        target: gallery_manager
        function onProgressCopyChanged(proc, bytes, totalBytes) {
            copyScreen.progress = proc
            copyScreen.kb = copyScreen.megabytes(bytes) + "/" + copyScreen.megabytes(totalBytes)
        }
        function onCopyRenamed(sourceName, savedName) {
            copyScreen.renamed = copyScreen.renamed.concat([sourceName + " \u2192 " + savedName])
        }
        function onCopyFinished() {
            if (copyScreen.renamed.length === 0)
                main.loaderSettingsScreen.source = ""
            else
                copyScreen.done = true
        }
        // The panel stays: the user reads the message, then closes it.
        function onCopyError(message) {
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml",
                                         { "message": message })
        }
    }

    // Swallows every click meant for the page beneath.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel.accepted = true
    }

    Rectangle {
        id: panel
        objectName: "copyPanel"
        width: 619
        height: Math.max(215, renamedLabel.visible ? renamedLabel.y + renamedLabel.height + 20 : 0)
        anchors.centerIn: parent
        color: Theme.background

        // The shadow around the panel.
        Rectangle {
            z: -1
            anchors.fill: parent
            anchors.margins: -6
            anchors.topMargin: -Theme.spacingTiny
            anchors.bottomMargin: -Theme.spacingSmall
            radius: 8
            color: Theme.dialogHalo
        }

        Item {
            id: panelHeader
            width: parent.width
            height: 56
            Text {
                anchors.centerIn: parent
                // The first letter is the Cyrillic capital Es.
                text: qsTr("Сopying")
                color: Theme.labelText
                font.pixelSize: Theme.textLarge
                font.family: latoMedium.name
            }
            Rectangle {
                anchors.right: closeCross.left
                anchors.rightMargin: Theme.spacingEdge
                anchors.verticalCenter: parent.verticalCenter
                width: 1
                height: 30
                color: Theme.separator
            }
            // The close cross, drawn.
            Item {
                id: closeCross
                width: 14
                height: 14
                anchors.right: parent.right
                anchors.rightMargin: Theme.spacingEdge
                anchors.verticalCenter: parent.verticalCenter
                readonly property color tint: closeArea.pressed ? Theme.accent : closeArea.containsMouse ? Theme.iconHovered
                                                                                                      : Theme.icon
                Rectangle { anchors.centerIn: parent; width: 18; height: 2; rotation: 45; color: closeCross.tint }
                Rectangle { anchors.centerIn: parent; width: 18; height: 2; rotation: -45; color: closeCross.tint }
                MouseArea {
                    id: closeArea
                    objectName: "closeArea"
                    anchors.fill: parent
                    anchors.margins: -Theme.spacingNormal
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: copyScreen.close()
                }
            }
            Rectangle { anchors.bottom: parent.bottom; anchors.bottomMargin: 1; width: parent.width; height: 1; color: Theme.separator }
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.white }
        }

        Text {
            id: progressLabel
            objectName: "progressText"
            x: 20
            anchors.top: panelHeader.bottom
            anchors.topMargin: 27
            text: copyScreen.progressText
            color: Theme.strongText
            font.pixelSize: Theme.textBody
            font.family: latoBold.name
        }

        Rectangle {
            id: bar
            objectName: "progressBar"
            x: 20
            anchors.top: progressLabel.bottom
            anchors.topMargin: Theme.spacingNormal
            width: 579
            height: 11
            radius: 7
            color: "transparent"
            border.color: Theme.progressBorder
            Rectangle {
                id: fill
                objectName: "progressFill"
                x: 3
                anchors.verticalCenter: parent.verticalCenter
                height: 5
                radius: 3
                color: Theme.done
                width: 573 * Math.max(0, Math.min(100, copyScreen.progress)) / 100
                Behavior on width { NumberAnimation { duration: 300 } }
            }
        }

        Text {
            id: renamedLabel
            objectName: "renamedText"
            x: 20
            anchors.top: bar.bottom
            anchors.topMargin: 14
            width: cancelButton.x - x - 20
            visible: text !== ""
            text: copyScreen.renamedText
            textFormat: Text.PlainText // file names as written
            wrapMode: Text.Wrap
            maximumLineCount: 5
            elide: Text.ElideRight
            color: Theme.strongText
            font.pixelSize: Theme.textCaption
            font.family: latoRegular.name
        }

        Rectangle {
            id: cancelButton
            objectName: "cancelButton"
            anchors.right: parent.right
            anchors.rightMargin: 25
            anchors.top: bar.bottom
            anchors.topMargin: 35
            width: 141
            height: 41
            radius: 4
            border.color: Theme.controlBorder
            gradient: Gradient {
                GradientStop { position: 0; color: cancelArea.pressed ? Theme.white : cancelArea.containsMouse ? Theme.buttonHoveredTop : Theme.buttonTop }
                GradientStop { position: 1; color: cancelArea.pressed ? Theme.white : cancelArea.containsMouse ? Theme.buttonHoveredBottom : Theme.buttonBottom }
            }
            Row {
                anchors.centerIn: parent
                spacing: Theme.spacingSmall
                // The stop sign, drawn.
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10; height: 10; radius: 2
                    color: Theme.destructive
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: copyScreen.done ? qsTr("Close") : qsTr("Cancel")
                    color: Theme.controlText
                    font.pixelSize: Theme.textNormal
                    font.family: latoMedium.name
                }
            }
            MouseArea {
                id: cancelArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: copyScreen.close()
            }
        }
    }
}
