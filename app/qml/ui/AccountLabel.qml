import QtQuick 2.15

// The caption over a field of the account screens.
Text {
    textFormat: Text.PlainText
    font.pixelSize: Theme.textNormal
    font.family: latoRegular.name
    color: Theme.text
}
