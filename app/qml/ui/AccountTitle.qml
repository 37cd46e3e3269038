import QtQuick 2.15

// The heading of an account screen's form.
Text {
    anchors.horizontalCenter: parent.horizontalCenter
    textFormat: Text.PlainText
    font.pixelSize: 25
    font.family: latoBold.name
    color: "#4e4e4e"
}
