import QtQuick 2.15

// Mouse and touch input over the player: turning, zoom and the double click.
Item {
    id: gestures
    property var player: null
}
