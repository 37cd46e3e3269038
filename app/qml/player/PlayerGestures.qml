import QtQuick 2.15

// Mouse and touch input over the player: a drag turns the view, the wheel and
// a two-finger pinch zoom, and two clicks in quick succession toggle full
// screen. Input rests while the view is broadcast.
Item {
    id: gestures
    objectName: "PlayerGestures"
    // Beneath the page's controls, so their buttons keep their clicks.
    z: -1

    property var player: null
    // Mouse on the desktop, two touch points elsewhere.
    property bool desktop: lib360utils.getPlatform() === "DESKTOP"
    readonly property bool inputEnabled: player !== null && !player.streaming
    readonly property int doubleClickInterval: 500

    // ---- click counting ----
    property bool movedSincePress: false
    property real pressX: 0
    property real pressY: 0
    // Time of the last counted click, or -1 when counting starts afresh.
    property real lastClickTime: -1

    function pressAt(x, y) {
        player.onPressed(x, y)
        main.touch1PrevX = x
        main.touch1PrevY = y
        pressX = x
        pressY = y
        movedSincePress = false
    }

    function moveTo(x, y) {
        if (x !== pressX || y !== pressY)
            movedSincePress = true
        if (main.touch1PrevX === -1 && main.touch1PrevY === -1)
            return
        player.actionTouchesMove(x - main.touch1PrevX, y - main.touch1PrevY)
        player.mouseAt(x, y)
        main.touch1PrevX = x
        main.touch1PrevY = y
    }

    function released() {
        if (movedSincePress)
            return
        var now = Date.now()
        if (lastClickTime >= 0 && now - lastClickTime <= doubleClickInterval) {
            lastClickTime = -1
            if (player.state !== "PrepareConverting")
                player.doubleClick()
            return
        }
        lastClickTime = now
    }

    MouseArea {
        id: mouseArea
        anchors.fill: parent
        enabled: gestures.desktop && gestures.inputEnabled
        acceptedButtons: Qt.LeftButton
        onPressed: gestures.pressAt(mouse.x, mouse.y)
        onPositionChanged: gestures.moveTo(mouse.x, mouse.y)
        onReleased: gestures.released()
        onWheel: {
            if (gestures.player.state !== "PrepareConverting")
                gestures.player.onWheel(wheel.angleDelta, wheel.x, wheel.y)
        }
    }

    MultiPointTouchArea {
        id: touchArea
        anchors.fill: parent
        enabled: !gestures.desktop && gestures.inputEnabled
        minimumTouchPoints: 1
        maximumTouchPoints: 2
        touchPoints: [
            TouchPoint { id: touch1 },
            TouchPoint { id: touch2 }
        ]
        property bool pinching: false

        function centreX() { return (touch1.x + touch2.x) / 2 }
        function centreY() { return (touch1.y + touch2.y) / 2 }
        function distance() { return Math.sqrt(Math.pow(touch1.x - touch2.x, 2) + Math.pow(touch1.y - touch2.y, 2)) }

        onPressed: {
            if (touch1.pressed && touch2.pressed) {
                pinching = true
                gestures.movedSincePress = true
                gestures.player.pinchStart(centreX(), centreY())
            } else if (touch1.pressed) {
                gestures.pressAt(touch1.x, touch1.y)
            }
        }
        onUpdated: {
            if (pinching && touch1.pressed && touch2.pressed)
                gestures.player.onPinch(distance() / 300, centreX(), centreY())
            else if (!pinching && touch1.pressed)
                gestures.moveTo(touch1.x, touch1.y)
        }
        onReleased: {
            if (touch1.pressed || touch2.pressed)
                return
            if (!pinching)
                gestures.released()
            pinching = false
        }
    }
}
