import QtQuick 2.15

// A red word beside the field it is declared in ("Incorrect password"
// unless the check says otherwise); hidden until the check fails.
Text {
    visible: false
    anchors.left: parent.right
    anchors.leftMargin: Theme.spacingNormal
    anchors.verticalCenter: parent.verticalCenter
    text: qsTr("Incorrect password")
    textFormat: Text.PlainText
    font.pixelSize: Theme.textLabel
    font.family: latoRegular.name
    color: Theme.error
}
