import QtQuick 2.15
import "../ui"

// A setting that is On or Off.
SettingsRow {
    property alias checked: box.checked
    CheckBoxItem {
        id: box
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
    }
}
