import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// Vertical slider of the stitch distance (address playback): the page has
// the player stitch the two lenses for an object at value² of the
// calibration distance away. 1 is the calibrated seam.
Item {
    id: slider
    objectName: "thetastitchSlider"
    property alias value: control.value
    width: 44
    implicitHeight: 220

    Text {
        id: title
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Theta")
        color: Theme.white
        style: Text.Outline
        styleColor: Theme.videoTextOutline
        font.pixelSize: Theme.textSmall
        font.family: latoBold.name
    }
    StitchSliderControl {
        id: control
        anchors.top: title.bottom
        anchors.topMargin: Theme.spacingTiny
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        from: 0.5
        to: 2.5
        stepSize: 0.01
        value: 1
    }
}
