import QtQuick 2.15

// A clickable orange text of the account screens ("Forgot password",
// "Sign up.", "Log in.").
Text {
    id: link
    signal clicked()
    textFormat: Text.PlainText
    font.pixelSize: 16
    font.family: latoRegular.name
    color: area.containsMouse ? "#de7f2b" : "#f48e34"
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link.clicked()
    }
}
