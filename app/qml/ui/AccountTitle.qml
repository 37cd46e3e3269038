import QtQuick 2.15

// The heading of an account screen's form.
Text {
    anchors.horizontalCenter: parent.horizontalCenter
    textFormat: Text.PlainText
    font.pixelSize: Theme.textDisplay
    font.family: latoBold.name
    color: Theme.text
}
