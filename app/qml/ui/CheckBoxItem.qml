import QtQuick 2.15

// An On/Off choice, laid out from the right.
Item {
    id: box
    property bool checked: false
    height: 30
    width: row.width + 10
    Row {
        id: row
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingNormal
        anchors.verticalCenter: parent.verticalCenter
        layoutDirection: Qt.RightToLeft
        Text { id: offText; text: qsTr("Off"); color: Theme.optionText; font.pixelSize: Theme.textEmphasis; font.family: latoMedium.name }
        Item { width: box.checked ? 13 : 14; height: 1 }
        Round { id: offRound; selected: !box.checked; onClicked: box.checked = false }
        Item { width: box.checked ? 34 : 33; height: 1 }
        Text { text: qsTr("On"); color: Theme.optionText; font.pixelSize: Theme.textEmphasis; font.family: latoMedium.name }
        Item { width: box.checked ? 14 : 13; height: 1 }
        Round { id: onRound; selected: box.checked; onClicked: box.checked = true }
    }
    component Round: Rectangle {
        property bool selected: false
        signal clicked()
        width: 18; height: 18; radius: 9
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        border.color: selected ? Theme.accent : Theme.controlBorder
        border.width: selected ? 5 : 1
        MouseArea { anchors.fill: parent; anchors.margins: -3; cursorShape: Qt.PointingHandCursor; onClicked: parent.clicked() }
    }
}
