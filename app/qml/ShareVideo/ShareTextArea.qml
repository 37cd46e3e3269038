import QtQuick 2.15
import QtQuick.Controls 2.15
import "ShareFields.js" as ShareFields
import "../ui"

// A word-wrapping text of at most `maximumLength` characters, without the
// nine refused characters (a text area takes no validator: what is typed
// or pasted is cleaned as it arrives).
ScrollView {
    id: view
    property alias text: area.text
    property alias area: area
    property int maximumLength: 5000
    width: Theme.shareColumnWidth
    height: 110
    clip: true
    background: Rectangle {
        radius: 4
        border.color: area.activeFocus ? Theme.accent : Theme.fieldBorder
    }
    TextArea {
        id: area
        wrapMode: TextEdit.Wrap
        selectByMouse: true
        color: Theme.text
        font.pixelSize: Theme.textBody
        font.family: latoRegular.name
        onTextChanged: {
            var cleaned = text.replace(ShareFields.refusedPattern, "")
            if (cleaned.length > view.maximumLength)
                cleaned = cleaned.substring(0, view.maximumLength)
            if (cleaned !== text) {
                var at = Math.min(cursorPosition, cleaned.length)
                text = cleaned
                cursorPosition = at
            }
        }
    }
}
