import QtQuick 2.15
import QtQuick.Controls 2.15
import "SharePalette.js" as Palette

// A one-line field of the sharing screens. With `filtered` the nine refused
// characters cannot be typed (the whole text must match the validator).
TextField {
    id: field
    property bool filtered: true
    width: Palette.columnWidth
    height: Palette.fieldHeight
    selectByMouse: true
    color: Palette.text
    font.pixelSize: Palette.fieldSize
    font.family: latoRegular.name
    validator: filtered ? accepted : null
    RegExpValidator {
        id: accepted
        regExp: Palette.acceptedExpression
    }
    background: Rectangle {
        radius: 4
        border.color: field.activeFocus ? Palette.accent : Palette.fieldBorder
    }
}
