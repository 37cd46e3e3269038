import QtQuick 2.15
import CppImport 1.0

// The networks a camera sees, with "Rescan" and "Other".
Rectangle {
    id: view
    property alias model: list.model
    property alias list: list
    property alias rescanButton: rescanButton
    signal rescan()
    signal chosen(var row)
    signal other()
    color: Theme.background

    Text {
        id: title
        x: 40; y: 24
        text: qsTr("Select Wi-Fi Network")
        color: Theme.text
        font.pixelSize: Theme.textHeadline
        font.family: latoRegular.name
    }
    ZDButton {
        id: rescanButton
        objectName: "rescanButton"
        kind: "secondary"
        anchors.right: parent.right; anchors.rightMargin: Theme.spacingHuge
        anchors.verticalCenter: title.verticalCenter
        width: 160
        textButton: "\u21BB " + qsTr("Rescan")
        enabled: main.screenIndicator.message === ""
        onClicked: view.rescan()
    }
    ListView {
        id: list
        objectName: "networkList"
        anchors.top: title.bottom; anchors.topMargin: Theme.spacingExtraWide
        anchors.bottom: otherButton.top; anchors.bottomMargin: Theme.spacingLarge
        anchors.left: parent.left; anchors.leftMargin: Theme.spacingHuge
        anchors.right: parent.right; anchors.rightMargin: Theme.spacingHuge
        clip: true
        spacing: 6
        enabled: main.currState === CamManager.NOWORKING
        delegate: WiFiButtonDelegate {
            width: list.width
            name: model.name
            locked: model.locked
            level: model.level
            onClicked: view.chosen({ "name": model.name, "locked": model.locked, "level": model.level })
        }
    }
    ZDButton {
        id: otherButton
        objectName: "otherButton"
        kind: "secondary"
        anchors.left: parent.left; anchors.leftMargin: Theme.spacingHuge
        anchors.bottom: parent.bottom; anchors.bottomMargin: Theme.spacingExtraWide
        textButton: qsTr("Other")
        onClicked: view.other()
    }
}
