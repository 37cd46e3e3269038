import QtQuick 2.15

// A pop-up message in the root's messageShower. Ok and a click on the
// backdrop close it alike, then run `before_ok_function` once. The message
// is plain text: it often carries words of a camera, the cloud or a video
// platform, and markup in them would be rendered (an image tag fetched).
Item {
    id: shower
    property string message: ""
    property var before_ok_function
    readonly property string shownText: message.endsWith("\n") ? message.slice(0, -1) : message
    anchors.fill: parent
    Component.onCompleted: main.message = true

    function close() {
        var after = before_ok_function
        before_ok_function = undefined
        main.messageShower.source = ""
        if (typeof after === "function")
            after()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.black
        opacity: 0.5
        MouseArea { objectName: "backdrop"; anchors.fill: parent; onClicked: shower.close() }
    }
    Rectangle {
        width: parent.width * 0.6
        height: text.height + okButton.height + 6 * main.margin
        anchors.centerIn: parent
        radius: 4
        border.color: main.mainTextColor
        MouseArea { anchors.fill: parent }
        Text {
            id: text
            objectName: "messageText"
            y: 2 * main.margin
            anchors.left: parent.left; anchors.right: parent.right
            anchors.leftMargin: 2 * main.margin; anchors.rightMargin: 2 * main.margin
            text: shower.shownText
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.family: latoRegular.name
            font.pixelSize: Theme.textNormal
            color: main.mainTextColor
        }
        ZDButton {
            id: okButton
            objectName: "okButton"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: text.bottom; anchors.topMargin: 2 * main.margin
            textButton: qsTr("Ok")
            onClicked: shower.close()
        }
    }
}
