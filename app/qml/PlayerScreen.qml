import QtQuick 2.15

// The player page: places the one player item of the window and switches
// full screen.
Item {
    id: playerScreen
    objectName: "PlayerScreen"
    Component.onCompleted: main.glitem1.playerScreenOpened()
}
