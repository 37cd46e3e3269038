import QtQuick 2.15
import CppImport 1.0
import "../ui"

// "Selected Mode of Video:": Home (EVENT) or Away (SECURITY).
Column {
    id: item
    property int mode: ZDTypes.SECURITY
    width: parent ? parent.width : 600
    spacing: Theme.spacingSmall
    opacity: enabled ? 1 : 0.4
    Text {
        text: qsTr("Selected Mode of Video:")
        color: Theme.text
        font.pixelSize: Theme.textEmphasis
        font.family: latoBold.name
    }
    Repeater {
        model: [
            { "value": ZDTypes.EVENT, "text": qsTr("<b>Home:</b> Allows you to see High-Resolution video over you WiFi connection and capture the most memorable moments.") },
            { "value": ZDTypes.SECURITY, "text": qsTr("<b>Away:</b> The video stream will be sent to cloud and you will be able to access recordings according to the plan you have.") }
        ]
        Row {
            spacing: Theme.spacingNormal
            width: item.width
            Rectangle {
                objectName: modelData.value === ZDTypes.EVENT ? "homeChoice" : "awayChoice"
                width: 18; height: 18; radius: 9
                border.color: item.mode === modelData.value ? Theme.accent : Theme.checkBorder
                border.width: item.mode === modelData.value ? 5 : 1
                MouseArea {
                    anchors.fill: parent; anchors.margins: -3
                    cursorShape: Qt.PointingHandCursor
                    onClicked: item.mode = modelData.value
                }
            }
            Text {
                width: item.width - 40
                wrapMode: Text.WordWrap
                text: modelData.text
                textFormat: Text.StyledText
                color: Theme.text
                font.pixelSize: Theme.textBody
                font.family: latoRegular.name
            }
        }
    }
}
