import QtQuick 2.15

// Stand-in for the page "Player" until it is built: it carries the page's
// name so the shell navigates to it as to the real one.
Rectangle {
    objectName: "PlayerScreen"
    color: "#f8f8f8"
    Text {
        anchors.centerIn: parent
        text: "Player"
        color: "#9d9d9d"
        font.pixelSize: 24
        font.family: latoRegular.name
    }
}
