import QtQuick 2.15
import QtQuick.Controls 2.15
import "ShareFields.js" as ShareFields
import "../ui"

// A one-line field of the sharing screens. With `filtered` the nine refused
// characters cannot be typed (the whole text must match the validator); a
// note beside the field says why one did not go in.
TextField {
    id: field
    property bool filtered: true
    // The last note on a refused character ("" before any).
    property string refusal: ""
    Keys.onPressed: {
        if (filtered && event.text !== "" && ShareFields.refuses(event.text)) {
            refusal = qsTr("\u201C%1\u201D cannot be used here. These characters are refused: %2")
                .arg(event.text).arg(ShareFields.refusedList)
            ToolTip.show(refusal, 5000)
        }
    }
    width: Theme.shareColumnWidth
    height: Theme.fieldHeight
    selectByMouse: true
    color: Theme.text
    font.pixelSize: Theme.textBody
    font.family: latoRegular.name
    validator: filtered ? accepted : null
    RegExpValidator {
        id: accepted
        regExp: ShareFields.acceptedExpression
    }
    background: Rectangle {
        radius: 4
        border.color: field.activeFocus ? Theme.accent : Theme.fieldBorder
    }
}
