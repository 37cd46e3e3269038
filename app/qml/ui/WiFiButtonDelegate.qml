import QtQuick 2.15

// One Wi-Fi network of a list: name, lock and signal strength.
Rectangle {
    id: row
    property string name: ""
    property bool locked: false
    property int level: -100
    // The signal picture by strength (dBm); a border value falls into the
    // weaker class.
    property string signalImage: ""
    signal clicked()
    width: parent ? parent.width : 300
    height: 40
    radius: 4
    color: Theme.wifiRow
    opacity: area.pressed ? 0.6 : 1

    function imageFor(dbm) {
        if (dbm <= -80) return "wi-fi_1.png"
        if (dbm <= -65) return "wi-fi_2.png"
        if (dbm <= -50) return "wi-fi_3.png"
        return "wi-fi_4.png"
    }
    Component.onCompleted: signalImage = imageFor(level)
    readonly property int bars: parseInt(signalImage.charAt(6), 10) || 1

    Text {
        id: nameText
        x: height
        anchors.verticalCenter: parent.verticalCenter
        anchors.right: lock.left
        text: row.name
        textFormat: Text.PlainText // a network name is whatever its owner typed
        elide: Text.ElideRight
        font.pixelSize: Theme.textLarge
        font.family: latoMedium.name
        color: Theme.controlText
    }
    Text {
        id: lock
        anchors.right: signal.left; anchors.rightMargin: Theme.spacingMedium
        anchors.verticalCenter: parent.verticalCenter
        visible: row.locked
        text: "\uD83D\uDD12"
        font.pixelSize: Theme.textLabel
    }
    Row {
        id: signal
        anchors.right: parent.right; anchors.rightMargin: Theme.spacingMedium
        anchors.verticalCenter: parent.verticalCenter
        spacing: Theme.spacingHairline
        Repeater {
            model: 4
            Rectangle {
                width: 4; height: 5 + index * 4
                anchors.bottom: parent.bottom
                color: index < row.bars ? Theme.signalBarOn : Theme.signalBarOff
            }
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: row.clicked()
    }
}
