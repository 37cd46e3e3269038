import QtQuick 2.15

// A clickable text of the account screens: the orange links ("Forgot
// password", "Sign up.", "Log in.") and, restyled, the legal notice's links.
Text {
    id: link
    signal clicked()
    readonly property alias hovered: area.containsMouse
    textFormat: Text.PlainText
    font.pixelSize: Theme.textNormal
    font.family: latoRegular.name
    color: hovered ? Theme.accentHovered : Theme.accent
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
