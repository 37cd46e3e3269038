import QtQuick 2.15
import "ui"

// The player page: places the one player item of the window over its
// placeholder and switches full screen on the item's double click.
Item {
    id: playerScreen
    objectName: "PlayerScreen"

    // The player lives in the root document, 56 px above this page.
    readonly property var player: main.glitem1
    readonly property int topOffset: 56

    function placePlayer() {
        player.x = placeholder.x
        player.y = placeholder.y + topOffset
        player.width = placeholder.width
        player.height = placeholder.height
    }

    state: "normal"
    states: [
        State {
            name: "normal"
            PropertyChanges { target: placeholder; width: playerScreen.width - 220; height: playerScreen.height - 30 }
        },
        State {
            name: "fullScreen"
            // The whole window: the page lies 56 px below its top and 66 px
            // above its bottom, so centring on the page would leave the
            // player 5 px too high, over a strip of the footer.
            PropertyChanges {
                target: placeholder
                width: playerScreen.width
                height: playerScreen.height + 122
                y: -playerScreen.topOffset
            }
        }
    ]

    Rectangle {
        id: placeholder
        objectName: "playerPlaceholder"
        x: (playerScreen.width - width) / 2
        y: (playerScreen.height - height) / 2
        color: "transparent"
        onXChanged: playerScreen.placePlayer()
        onYChanged: playerScreen.placePlayer()
        onWidthChanged: playerScreen.placePlayer()
        onHeightChanged: playerScreen.placePlayer()
    }

    // The margins around the player.
    Rectangle {
        objectName: "marginTop"
        color: Theme.background
        x: 0
        y: 0
        width: playerScreen.width
        height: Math.max(0, placeholder.y)
    }
    Rectangle {
        objectName: "marginBottom"
        color: Theme.background
        x: 0
        y: placeholder.y + placeholder.height
        width: playerScreen.width
        height: Math.max(0, playerScreen.height - y)
    }
    Rectangle {
        objectName: "marginLeft"
        color: Theme.background
        x: 0
        y: placeholder.y
        width: Math.max(0, placeholder.x)
        height: placeholder.height
    }
    Rectangle {
        objectName: "marginRight"
        color: Theme.background
        x: placeholder.x + placeholder.width
        y: placeholder.y
        width: Math.max(0, playerScreen.width - x)
        height: placeholder.height
    }

    Connections {
        target: playerScreen.player
        function onDoubleClick() {
            if (playerScreen.state === "normal") {
                playerScreen.state = "fullScreen"
                full_screen_manager.takeFullScreen()
            } else {
                playerScreen.state = "normal"
                full_screen_manager.takeNormalScreen()
            }
            playerScreen.player.updateSliderPosition()
        }
    }

    onWidthChanged: player.updateSliderPosition()
    onHeightChanged: player.updateSliderPosition()

    Component.onCompleted: {
        placePlayer()
        player.playerScreenOpened()
    }
    // The page can go while the window is full screen (a demo or a camera
    // that drops the page): the window follows it back, or it would stay
    // full screen with no page left whose double click or Escape returns.
    Component.onDestruction: {
        if (state === "fullScreen" && full_screen_manager.isFullScreen())
            full_screen_manager.takeNormalScreen()
    }
}
