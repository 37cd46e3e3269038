import QtQuick 2.15
import "../ui/UpkeepColors.js" as Colors

// "Cloud: Select Plan".
SettingsRow {
    signal selectPlanClicked()
    label: qsTr("Cloud: ")
    Text {
        objectName: "selectPlanLink"
        anchors.verticalCenter: parent.verticalCenter
        text: qsTr("Select Plan")
        color: Colors.accent
        font.pixelSize: 17
        font.family: latoMedium.name
        font.underline: true
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: selectPlanClicked() }
    }
}
