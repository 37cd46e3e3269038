import QtQuick 2.15

// A pop-up message with a check box. Ok runs `checked_function` or
// `unchecked_function` by the check; the backdrop always runs
// `unchecked_function`. Both texts are plain text, as in MessageShower.
Item {
    id: shower
    property string message: ""
    property string checkButtonMessage: ""
    property var checked_function
    property var unchecked_function
    property bool checked: false
    anchors.fill: parent
    Component.onCompleted: main.message = true

    function trimmed(s) { return s.endsWith("\n") ? s.slice(0, -1) : s }
    function closeWith(f) {
        main.messageShower.source = ""
        if (typeof f === "function")
            f()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.black
        opacity: 0.5
        MouseArea { objectName: "backdrop"; anchors.fill: parent; onClicked: shower.closeWith(shower.unchecked_function) }
    }
    Rectangle {
        width: parent.width * 0.6
        height: text.height + okButton.height + checkText.height + 9 * main.margin
        anchors.centerIn: parent
        radius: 4
        border.color: main.mainTextColor
        MouseArea { anchors.fill: parent }
        Text {
            id: text
            y: 2 * main.margin
            anchors.left: parent.left; anchors.right: parent.right
            anchors.leftMargin: 2 * main.margin; anchors.rightMargin: 2 * main.margin
            text: shower.trimmed(shower.message)
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.family: latoRegular.name
            font.pixelSize: Theme.textNormal
            color: main.mainTextColor
        }
        Rectangle {
            id: checkImage
            objectName: "checkBox"
            x: 29
            anchors.top: text.bottom; anchors.topMargin: 3 * main.margin
            width: 14; height: 14
            radius: 2
            border.color: Theme.checkBorder
            color: shower.checked ? Theme.accent : Theme.white
            opacity: enabled ? 1 : 0.4
            MouseArea {
                anchors.fill: parent
                anchors.margins: -Theme.spacingNormal
                cursorShape: Qt.PointingHandCursor
                onClicked: shower.checked = !shower.checked
            }
        }
        Text {
            id: checkText
            anchors.left: checkImage.right; anchors.leftMargin: 2 * main.margin
            anchors.right: parent.right; anchors.rightMargin: 2 * main.margin
            anchors.top: checkImage.top
            text: shower.trimmed(shower.checkButtonMessage)
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: latoRegular.name
            font.pixelSize: Theme.textNormal
            color: main.mainTextColor
        }
        ZDButton {
            id: okButton
            objectName: "okButton"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: checkText.bottom; anchors.topMargin: 2 * main.margin
            textButton: qsTr("Ok")
            onClicked: shower.closeWith(shower.checked ? shower.checked_function : shower.unchecked_function)
        }
    }
}
