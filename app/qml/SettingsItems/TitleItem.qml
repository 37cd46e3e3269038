import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// "Camera Title:": characters that could break a request or a page are
// refused, and a note beside the field says so when one is typed.
SettingsRow {
    id: item
    property alias text: field.text
    property alias field: field
    label: qsTr("Camera Title:")
    AccountTextField {
        id: field
        objectName: "titleField"
        // The last note on a refused character ("" before any).
        property string refusal: ""
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 360
        input.maximumLength: 64
        input.validator: RegularExpressionValidator { regularExpression: /[^<>'\\"`%&|]+/ }
        onKeyTyped: {
            if (/[<>'\\"`%&|]/.test(typed)) {
                refusal = qsTr("\u201C%1\u201D cannot be used here. These characters are refused: %2")
                    .arg(typed).arg("< > ' \\ \" ` % & |")
                ToolTip.show(refusal, 5000)
            }
        }
    }
}
