import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// Vertical slider of the stitch quality (address playback): 0 (low) to 3
// (high). The page copies `currentSliderValue` into the player.
Item {
    id: slider
    objectName: "dinamicstitchSlider"
    property int currentSliderValue: 1
    property alias value: control.value
    width: 44
    implicitHeight: 220

    Text {
        id: title
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Dynamic")
        color: Theme.white
        style: Text.Outline
        styleColor: Theme.videoTextOutline
        font.pixelSize: Theme.textSmall
        font.family: latoBold.name
    }
    Text {
        id: highText
        anchors.top: title.bottom
        anchors.topMargin: Theme.spacingTiny
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Hight")
        color: Theme.white
        style: Text.Outline
        styleColor: Theme.videoTextOutline
        font.pixelSize: Theme.textSmall
        font.family: latoRegular.name
    }
    StitchSliderControl {
        id: control
        anchors.top: highText.bottom
        anchors.bottom: lowText.top
        anchors.horizontalCenter: parent.horizontalCenter
        from: 0
        to: 3
        stepSize: 1
        value: 1
        onValueChanged: slider.currentSliderValue = Math.round(value)
    }
    Text {
        id: lowText
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Low")
        color: Theme.white
        style: Text.Outline
        styleColor: Theme.videoTextOutline
        font.pixelSize: Theme.textSmall
        font.family: latoRegular.name
    }
}
