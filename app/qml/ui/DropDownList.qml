import QtQuick 2.15

// A drop-down list of `listModel` entries (role `name`).
Item {
    id: list
    property bool colapse: true
    property int currentIndex: 0
    property var listModel
    property int delegateWidth: 200
    property int delegateHeight: 40
    width: delegateWidth
    height: colapse ? delegateHeight : delegateHeight * (listModel ? listModel.count : 0)

    Rectangle {
        visible: list.colapse
        width: list.delegateWidth
        height: list.delegateHeight
        radius: main.margin * 0.5
        border.color: Theme.dropDownFrame
        opacity: headArea.pressed ? 0.6 : 1
        Text {
            anchors.left: parent.left; anchors.leftMargin: main.margin
            anchors.right: parent.right; anchors.rightMargin: 3 * main.margin
            anchors.verticalCenter: parent.verticalCenter
            elide: Text.ElideRight
            text: list.listModel && list.listModel.count > list.currentIndex ? list.listModel.get(list.currentIndex).name : ""
            textFormat: Text.PlainText
            color: main.mainTextColor
            font.pixelSize: Theme.textNormal
            font.family: latoRegular.name
        }
        Text { anchors.right: parent.right; anchors.rightMargin: main.margin; anchors.verticalCenter: parent.verticalCenter; text: "\u25BE" }
        MouseArea { id: headArea; anchors.fill: parent; onClicked: list.colapse = false }
    }
    Rectangle {
        visible: !list.colapse
        anchors.fill: parent
        radius: 4
        border.color: Theme.dropDownFrame
        ListView {
            anchors.fill: parent
            interactive: false
            model: list.listModel
            delegate: Item {
                width: list.delegateWidth
                height: list.delegateHeight
                Text {
                    anchors.left: parent.left; anchors.leftMargin: main.margin
                    anchors.verticalCenter: parent.verticalCenter
                    text: name
                    textFormat: Text.PlainText
                    font.bold: true
                    font.family: regularFont.name
                }
                Text { visible: index === list.currentIndex; anchors.right: parent.right; anchors.rightMargin: main.margin; anchors.verticalCenter: parent.verticalCenter; text: "\u2713" }
                MouseArea { anchors.fill: parent; onClicked: { list.currentIndex = index; list.colapse = true } }
            }
        }
    }
}
