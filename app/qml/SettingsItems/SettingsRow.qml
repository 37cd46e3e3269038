import QtQuick 2.15
import "../ui"

// One row of the camera settings: a bold label on the left, its control on
// the right, drawn faint while disabled.
Item {
    id: row
    property string label: ""
    property alias labelItem: labelText
    default property alias content: holder.data
    width: parent ? parent.width : 600
    height: Math.max(40, holder.childrenRect.height)
    opacity: enabled ? 1 : 0.4
    Text {
        id: labelText
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: Theme.textEmphasis
        font.family: latoBold.name
    }
    Item {
        id: holder
        anchors.left: labelText.right; anchors.leftMargin: Theme.spacingLarge
        anchors.right: parent.right
        height: parent.height
    }
}
