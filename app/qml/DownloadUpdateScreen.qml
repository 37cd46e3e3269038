import QtQuick 2.15
import "ui"

// The dialog that downloads the new version of the program. Once the
// package checked, its update script installs it; the dialog closes when
// the script has ended and says whether the update is in place. A failure
// closes it as well and says why.
Item {
    id: dialog
    objectName: "DownloadUpdateScreen"
    anchors.fill: parent

    property int recievedKB: 1
    property int totalKB: 0
    property bool started: false
    // A package under a kilobyte has no size to show: once it is in, full.
    readonly property real fill: started ? 1 : totalKB > 0 ? Math.min(1, recievedKB / totalKB) : 0

    function close() { main.loaderUpdate.source = "" }
    function stop() {
        update_manager.cancelDownload()
        close()
    }

    Component.onCompleted: {
        forceActiveFocus()
        update_manager.startDownloadNewVersion()
    }
    Keys.onEscapePressed: stop()

    Connections {
        target: update_manager
        function onProgressChanged(totalKBytes, recievedKBytes) {
            dialog.recievedKB = recievedKBytes
            dialog.totalKB = totalKBytes
        }
        function onDownloadError() {
            var why = update_manager.lastError
            dialog.close()
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml",
                { "message": why !== "" ? qsTr("Download error") + "\n" + why : qsTr("Download error") })
        }
        function onUpdateStarted(script) { dialog.started = true }
        function onUpdateInstalled(version) {
            dialog.close()
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml",
                { "message": qsTr("Version %1 is installed. Restart Zelvo Desk to use it.").arg(version) })
        }
        function onInstallError() {
            var why = update_manager.lastError
            dialog.close()
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml",
                { "message": qsTr("The update could not be installed.") + "\n" + why })
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.scrim
        // The dimmed window under the dialog takes no clicks.
        MouseArea { anchors.fill: parent; hoverEnabled: true }
    }
    Rectangle {
        width: 675
        height: 240
        anchors.centerIn: parent
        radius: 4
        color: Theme.white
        Text {
            x: 40; y: 28
            text: qsTr("Software Update")
            color: Theme.text
            font.pixelSize: Theme.textHeadline
            font.family: latoRegular.name
        }
        IconButton {
            objectName: "closeButton"
            glyph: "\u00D7"
            tip: qsTr("Stop the download and close")
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: Theme.spacingLarge
            onClicked: dialog.stop()
        }
        Text {
            objectName: "progressText"
            x: 50; y: 90
            text: dialog.started ? qsTr("Installing the update...")
                                 : dialog.recievedKB + qsTr("kb/") + dialog.totalKB + qsTr("kb")
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoRegular.name
        }
        Rectangle {
            x: 50; y: 124
            width: 575
            height: 8
            radius: 4
            color: Theme.separator
            Rectangle {
                objectName: "progressFill"
                height: parent.height
                radius: 4
                color: Theme.info
                width: dialog.fill * 575
                Behavior on width { NumberAnimation { duration: 300 } }
            }
        }
        ZDButton {
            objectName: "stopButton"
            kind: "secondary"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 164
            textButton: qsTr("Stop")
            enabled: !dialog.started
            onClicked: dialog.stop()
        }
    }
}
