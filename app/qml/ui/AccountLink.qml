import QtQuick 2.15

// A clickable text of the account screens: the orange links ("Forgot
// password", "Sign up.", "Log in.") and, restyled, the legal notice's links.
Text {
    id: link
    signal clicked()
    readonly property alias hovered: area.containsMouse
    textFormat: Text.PlainText
    font.pixelSize: 16
    font.family: latoRegular.name
    color: hovered ? "#de7f2b" : "#f48e34"
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
