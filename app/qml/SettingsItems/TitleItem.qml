import QtQuick 2.15
import "../ui"

// "Camera Title:": characters that could break a request or a page are refused.
SettingsRow {
    id: item
    property alias text: field.text
    label: qsTr("Camera Title:")
    AccountTextField {
        id: field
        objectName: "titleField"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 360
        input.maximumLength: 64
        input.validator: RegularExpressionValidator { regularExpression: /[^<>'\\"`%&|]+/ }
    }
}
