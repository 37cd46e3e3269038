import QtQuick 2.15
import CppImport 1.0

// The camera's mount orientation as one exclusive choice. `setOrientation`
// is the entry checked initially; `currentOrientation` the one checked now
// (ZDTypes orientation values).
Column {
    id: chooser
    property int setOrientation: ZDTypes.AUTO
    readonly property int currentOrientation: picked
    property int picked: setOrientation
    spacing: Theme.spacingSmall
    onSetOrientationChanged: picked = setOrientation

    Repeater {
        model: [
            { "value": ZDTypes.AUTO, "text": qsTr("Auto") },
            { "value": ZDTypes.CEILING, "text": qsTr("Ceiling") },
            { "value": ZDTypes.TABLE, "text": qsTr("Table") },
            { "value": ZDTypes.WALL_LENS_UP_DOWN, "text": qsTr("Wall, lenses up and down") },
            { "value": ZDTypes.WALL_LENS_SIDES, "text": qsTr("Wall, lenses to the sides") }
        ]
        delegate: Row {
            objectName: "orientation" + modelData.value
            spacing: Theme.spacingNormal
            readonly property bool selected: chooser.picked === modelData.value
            Rectangle {
                width: 18; height: 18; radius: 9
                border.color: parent.selected ? Theme.accent : Theme.controlBorder
                border.width: parent.selected ? 5 : 1
                MouseArea {
                    anchors.fill: parent
                    anchors.margins: -3
                    cursorShape: Qt.PointingHandCursor
                    onClicked: chooser.picked = modelData.value
                }
            }
            Text {
                text: modelData.text
                color: Theme.optionText
                font.pixelSize: Theme.textBody
                font.family: latoMedium.name
            }
        }
    }
}
