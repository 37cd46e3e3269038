import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// "Video Quality:": a slider over the streaming qualities this computer
// encodes, opening at the best; the chosen row's name above its right end.
Column {
    id: quality
    readonly property int row: slider.value
    readonly property var chosen: live_stream_manager.qualityList[row]
    property alias slider: slider
    width: Theme.shareColumnWidth
    spacing: Theme.spacingTiny
    Item {
        width: parent.width
        height: label.height
        Text {
            id: label
            text: qsTr("Video Quality:")
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoBold.name
        }
        Text {
            objectName: "qualityText"
            anchors.right: parent.right
            text: quality.chosen ? String(quality.chosen.resolution) : ""
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoRegular.name
        }
    }
    Slider {
        id: slider
        objectName: "qualitySlider"
        width: parent.width
        from: 0
        to: Math.max(0, live_stream_manager.qualityCount - 1)
        stepSize: 1
        snapMode: Slider.SnapAlways
        Component.onCompleted: value = to
    }
}
