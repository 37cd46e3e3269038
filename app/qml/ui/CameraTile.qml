import QtQuick 2.15
import CppImport 1.0
import "CloudText.js" as CloudText

// One entry of the camera list: a camera (own or shared) or the "Add Zelvo"
// entry. Everything shown comes from the camera map; titles are the owner's
// own words and are shown as plain text.
Item {
    id: tile

    property var camera: ({})
    // The entry belongs to the list of cameras shared with the user.
    property bool shared: false
    // The one big tile of a single own camera.
    property bool big: false

    readonly property bool addButton: camera.add_button === true
    readonly property bool security: camera.mode === ZDTypes.SECURITY
    readonly property int fotaState: camera.fota_state !== undefined ? camera.fota_state : ZDTypes.NO_UPDATE
    readonly property bool fotaMarkShown: !shared && !addButton
                                          && (fotaState !== ZDTypes.NO_UPDATE || camera.newFirmwareVersion === true)
    // Only a download or an install under way is "running": an update that
    // is merely offered (by the camera or by a newer firmware on offer) or
    // that failed still waits for the user.
    readonly property bool fotaRunning: fotaState === ZDTypes.DOWNLOADING || fotaState === ZDTypes.READY_TO_UPGRADE
                                        || fotaState === ZDTypes.UPGRADING
    readonly property int thumbHeight: big ? 306 : 188

    property alias thumbnail: thumbnail
    property alias menuButton: menuButton
    property alias fotaMark: fotaMark
    property alias addZelvoButton: addZelvoButton
    property alias titleText: titleText

    signal opened()
    signal menuClicked()
    signal fotaClicked()
    signal addClicked()

    width: big ? 400 : 275
    height: big ? 360 : 242

    state: shared ? "sharedCam" : "normalCam"
    states: [
        State {
            name: "normalCam"
            AnchorChanges { target: titleText; anchors.bottom: bottomRow.top; anchors.verticalCenter: undefined }
        },
        State {
            name: "sharedCam"
            AnchorChanges { target: titleText; anchors.bottom: undefined; anchors.verticalCenter: menuButton.verticalCenter }
        }
    ]

    Rectangle {
        id: body
        anchors.fill: parent
        color: Theme.white
        radius: 4
        border.color: Theme.cardBorder
        visible: !tile.addButton
    }

    // The whole tile opens the camera, its name and bottom row too: a click
    // there that did nothing left the user waiting on a camera never asked.
    // The firmware mark and the menu button lie above it and keep their own.
    MouseArea {
        id: openArea
        objectName: "openArea"
        anchors.fill: parent
        visible: !tile.addButton
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.opened()
    }

    CachedImage {
        id: thumbnail
        objectName: "thumbnail"
        visible: !tile.addButton
        x: 1
        y: 1
        width: tile.width - 2
        height: tile.thumbHeight
        clip: true
        fillMode: Image.PreserveAspectCrop
        cameraId: tile.camera.id !== undefined ? tile.camera.id : -1
        imageSource: tile.addButton ? "" : CloudText.of(tile.camera.thumb_url)
        // Hover and press shade the picture: it is the tile's play button.
        Rectangle {
            anchors.fill: parent
            color: Theme.black
            opacity: openArea.pressed ? 0.25 : openArea.containsMouse ? 0.1 : 0
        }
    }

    // On-line mark: a dot, green while the camera is reachable by the cloud
    // and its last opening here did not fail.
    Rectangle {
        id: onlineMark
        objectName: "onlineMark"
        readonly property bool unreachable: tile.camera.unreachable === true
        readonly property bool online: tile.camera.available === true && !unreachable
        visible: !tile.addButton
        x: 10
        y: 10
        width: onlineText.width + 26
        height: 20
        radius: 10
        color: Theme.overlayBadge
        Rectangle {
            x: 6
            anchors.verticalCenter: parent.verticalCenter
            width: 10; height: 10; radius: 5
            color: onlineMark.online ? Theme.online : Theme.offline
        }
        Text {
            id: onlineText
            objectName: "onlineText"
            x: 20
            anchors.verticalCenter: parent.verticalCenter
            text: onlineMark.unreachable ? qsTr("unreachable") : onlineMark.online ? qsTr("online") : qsTr("offline")
            color: Theme.white
            font.pixelSize: Theme.textSmall
            font.family: latoRegular.name
        }
    }

    Rectangle {
        id: sharedBadge
        objectName: "sharedBadge"
        visible: !tile.shared && !tile.addButton && tile.camera.my_shared === true
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingNormal
        y: 10
        width: 71
        height: 22
        radius: 2
        color: Theme.online
        opacity: 0.7
        Text {
            anchors.centerIn: parent
            text: qsTr("Shared")
            color: Theme.white
            font.pixelSize: Theme.textCaption
            font.family: latoBold.name
        }
    }

    Text {
        id: titleText
        objectName: "titleText"
        visible: !tile.addButton
        anchors.left: parent.left
        anchors.leftMargin: Theme.spacingMedium
        anchors.right: tile.shared ? menuButton.left : parent.right
        anchors.rightMargin: tile.shared ? 6 : Theme.spacingMedium
        height: 22
        verticalAlignment: Text.AlignVCenter
        text: CloudText.oneLine(tile.camera.title)
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        color: Theme.strongText
        font.pixelSize: Theme.textBody
        font.family: latoBold.name
    }

    // Cloud hours and mode (own cameras).
    Item {
        id: bottomRow
        anchors.left: parent.left
        anchors.leftMargin: Theme.spacingMedium
        anchors.right: fotaMark.left
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingTiny
        height: 26
        visible: !tile.shared && !tile.addButton
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 14
            Row {
                spacing: Theme.spacingTiny
                Text {
                    objectName: "cloudHoursIcon"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u2601"
                    color: Theme.icon
                    font.pixelSize: Theme.textNormal
                }
                Text {
                    id: hoursText
                    objectName: "hoursText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("%1h").arg(tile.camera.cam_storage !== undefined ? tile.camera.cam_storage : 0)
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pixelSize: Theme.textLabel
                    font.family: latoRegular.name
                }
            }
            Text {
                id: modeText
                objectName: "modeText"
                anchors.verticalCenter: parent.verticalCenter
                text: tile.security ? qsTr("Away") : qsTr("Home")
                color: tile.security ? Theme.info : Theme.accent
                font.pixelSize: Theme.textLabel
                font.family: latoBold.name
            }
        }
    }

    // Firmware mark (own cameras): an arrow while an update waits, turning
    // arrows while one runs; it blinks while the camera is busy with it.
    Item {
        id: fotaMark
        objectName: "fotaMark"
        readonly property string picture: tile.fotaRunning ? "update_running" : "update_available"
        readonly property bool blinking: visible && tile.fotaRunning
        visible: tile.fotaMarkShown
        width: visible ? 26 : 0
        height: 26
        anchors.right: menuButton.left
        anchors.rightMargin: Theme.spacingTiny
        anchors.verticalCenter: menuButton.verticalCenter
        Rectangle {
            anchors.centerIn: parent
            width: 22; height: 22; radius: 11
            color: fotaArea.pressed ? Theme.accentPressed : Theme.accent
            Text {
                anchors.centerIn: parent
                text: fotaMark.picture === "update_available" ? "\u2191" : "\u21BB"
                color: Theme.white
                font.pixelSize: Theme.textBody
                font.bold: true
            }
        }
        SequentialAnimation on opacity {
            running: fotaMark.blinking
            loops: Animation.Infinite
            alwaysRunToEnd: false
            NumberAnimation { to: 0; duration: 1000 }
            NumberAnimation { to: 1; duration: 1000 }
            onRunningChanged: if (!running) fotaMark.opacity = 1
        }
        MouseArea {
            id: fotaArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: tile.fotaClicked()
        }
    }

    Item {
        id: menuButton
        objectName: "menuButton"
        visible: !tile.addButton
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingTiny
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingTiny
        width: 30
        height: 26
        Text {
            anchors.centerIn: parent
            text: "\u22EE"
            font.pixelSize: Theme.textHeading
            font.bold: true
            color: menuArea.pressed ? Theme.accentPressed : menuArea.containsMouse ? Theme.accentHovered : Theme.secondaryText
        }
        MouseArea {
            id: menuArea
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: tile.menuClicked()
        }
    }

    ZDButton {
        id: addZelvoButton
        objectName: "addZelvoButton"
        visible: tile.addButton
        width: 141
        height: 41
        x: (tile.width - width) / 2
        y: (tile.thumbHeight - height) / 2
        textButton: qsTr("Add Zelvo")
        onClicked: tile.addClicked()
    }
}
