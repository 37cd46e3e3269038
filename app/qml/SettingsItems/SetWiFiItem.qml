import QtQuick 2.15
import "../ui"

// "WiFi Connection:" with the camera's network; a click opens the
// network choice over USB.
SettingsRow {
    id: item
    property alias currentWiFi: network.text
    signal clicked()
    label: qsTr("WiFi Connection:")
    Text {
        id: network
        objectName: "currentWiFi"
        anchors.right: arrow.left; anchors.rightMargin: Theme.spacingSmall
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignRight
        elide: Text.ElideRight
        textFormat: Text.PlainText
        color: Theme.link
        font.pixelSize: Theme.textEmphasis
        font.family: latoMedium.name
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: item.clicked() }
    }
    Text {
        id: arrow
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: "\u203A"
        color: Theme.text
        font.pixelSize: Theme.textHeadline
        MouseArea { anchors.fill: parent; anchors.margins: -6; cursorShape: Qt.PointingHandCursor; onClicked: item.clicked() }
    }
}
