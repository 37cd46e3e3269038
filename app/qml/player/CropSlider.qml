import QtQuick 2.15

// Trimming overlay over the position slider of recorded videos.
Item {
    id: crop
    property real sliderDuration: 0
    height: 24
    function updateData() {}
    function getStartTime() { return 0 }
    function getEndTime() { return 0 }
    function updateTimeText(x) {}
}
