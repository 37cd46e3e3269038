import QtQuick 2.15
import "../ui"

// "Cloud: Select Plan".
SettingsRow {
    signal selectPlanClicked()
    label: qsTr("Cloud: ")
    Text {
        objectName: "selectPlanLink"
        anchors.verticalCenter: parent.verticalCenter
        text: qsTr("Select Plan")
        color: Theme.link
        font.pixelSize: Theme.textEmphasis
        font.family: latoMedium.name
        font.underline: true
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: selectPlanClicked() }
    }
}
