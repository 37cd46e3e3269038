import QtQuick 2.15
import "../ui"

// "Access Code:": shown, copied or replaced by a new one, never typed.
SettingsRow {
    id: item
    property alias code: field.text
    property bool canRegenerate: true
    label: qsTr("Access Code: ")
    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: Theme.spacingSmall
        AccountTextField {
            id: field
            objectName: "accessCodeField"
            width: 200
            input.readOnly: true
        }
        IconButton {
            objectName: "copyCodeButton"
            glyph: "\u2750"
            tip: qsTr("Copy the access code")
            onClicked: {
                field.input.selectAll()
                field.input.copy()
            }
        }
        IconButton {
            objectName: "regenerateCodeButton"
            glyph: "\u21BB"
            tip: qsTr("Make a new access code")
            enabled: item.canRegenerate
            onClicked: field.text = cam_manager.generatePassword()
        }
    }
}
