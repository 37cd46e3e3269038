import QtQuick 2.15

// The camera's wall-clock time of the shown cloud recording.
Item {
    id: panel
    property int currentSliderValue: 0
    property int cameraValue: 0
    property int cameraId: 0
    property bool videoPaused: false
}
