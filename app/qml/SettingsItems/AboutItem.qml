import QtQuick 2.15
import "../ui"

// "About:" with the firmware version; a click opens the About page.
SettingsRow {
    id: item
    property string firmwareVersion: ""
    signal clicked()
    label: qsTr("About:")
    Text {
        objectName: "aboutLink"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: firmwareVersion !== "" ? firmwareVersion : qsTr("Details")
        textFormat: Text.PlainText
        color: Theme.link
        font.pixelSize: Theme.textEmphasis
        font.family: latoMedium.name
        font.underline: true
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: item.clicked() }
    }
}
