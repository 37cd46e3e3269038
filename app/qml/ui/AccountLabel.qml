import QtQuick 2.15

// The caption over a field of the account screens.
Text {
    textFormat: Text.PlainText
    font.pixelSize: 16
    font.family: latoRegular.name
    color: "#4e4e4e"
}
