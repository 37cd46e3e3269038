import QtQuick 2.15
import QtQuick.Controls 2.15
import "ShareFields.js" as ShareFields
import "../ui"

// A one-line field of the sharing screens. With `filtered` the nine refused
// characters cannot be typed (the whole text must match the validator).
TextField {
    id: field
    property bool filtered: true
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
        border.color: field.activeFocus ? Theme.accent : Theme.grey212
    }
}
