import QtQuick 2.15

// Position slider of recorded videos, with its trimming overlay.
Rectangle {
    id: timeLine
    property var glitem: null
    property alias updateTimer: updateTimer
    property real currentSliderValue: 0
    property real maximumSliderValue: 0
    height: 44
    color: "#80000000"
    radius: 4

    function reset() {}
    function showCropSlider() {}
    function hideCropSlider() {}
    function getStartTime() { return 0 }
    function getEndTime() { return 0 }

    Timer {
        id: updateTimer
        interval: 30
        repeat: true
    }
}
