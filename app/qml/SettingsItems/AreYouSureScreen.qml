import QtQuick 2.15
import "../ui"

// The confirmation dialog of every screen. Confirm hides the dialog first,
// then runs `removeFunction` (which may show the dialog again); Cancel and
// the backdrop drop the function without running it. The confirm label
// keeps the last value any caller set.
Item {
    id: dialog
    property string textMessage: ""
    property string textDelete: qsTr("Remove Zelvo")
    property var removeFunction
    visible: false
    enabled: visible

    function confirm() {
        visible = false
        if (typeof removeFunction === "function")
            removeFunction()
    }
    function cancel() {
        removeFunction = undefined
        visible = false
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.black
        opacity: 0.5
        MouseArea { objectName: "backdrop"; anchors.fill: parent; onClicked: dialog.cancel() }
    }
    Rectangle {
        width: 352
        height: question.height + 41 + 60
        radius: 4
        anchors.centerIn: parent
        MouseArea { anchors.fill: parent }
        Text {
            id: question
            y: 20
            anchors.left: parent.left; anchors.right: parent.right
            anchors.leftMargin: Theme.spacingWide; anchors.rightMargin: Theme.spacingWide
            text: dialog.textMessage
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.family: latoRegular.name
            font.pixelSize: Theme.textNormal
            color: Theme.strongText
        }
        ZDButton {
            objectName: "confirmButton"
            kind: "destructive"
            width: 141; height: 41
            anchors.left: parent.left; anchors.leftMargin: Theme.spacingWide
            anchors.top: question.bottom; anchors.topMargin: Theme.spacingWide
            textButton: dialog.textDelete
            onClicked: dialog.confirm()
        }
        ZDButton {
            objectName: "cancelButton"
            kind: "secondary"
            width: 141; height: 41
            anchors.right: parent.right; anchors.rightMargin: Theme.spacingWide
            anchors.top: question.bottom; anchors.topMargin: Theme.spacingWide
            textButton: qsTr("Cancel")
            onClicked: dialog.cancel()
        }
    }
}
