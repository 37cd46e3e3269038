import QtQuick 2.15
import "../ui"

// The camera's wall-clock time of the shown cloud recording: the moment the
// timeline shows, in the camera's time zone, counted on every second while
// the video plays.
Rectangle {
    id: panel
    // Seconds since 1970 outgrow a QML int in 2038.
    property real currentSliderValue: 0
    property real cameraValue: 0
    // Camera ids are unsigned 32-bit: beyond a QML int.
    property real cameraId: 0
    property bool videoPaused: false
    readonly property string timeText: timeLabel.text
    readonly property string dateText: dateLabel.text
    property alias clockTimer: tick
    width: Math.max(105, texts.width + 20)
    height: texts.height + 12
    radius: 4
    color: Theme.overlayPanel

    // The value is formatted in local time; the offsets make it show the
    // camera's own clock.
    function update() {
        var now = new Date(currentSliderValue * 1000)
        cameraValue = currentSliderValue + now.getTimezoneOffset() * 60
                + zd_profile_manager.getTimeZoneForCam(cameraId) * 60
    }
    onCurrentSliderValueChanged: update()
    onCameraIdChanged: update()

    Timer {
        id: tick
        interval: 1000
        repeat: true
        // The panel stays with the page for the program's life: it counts
        // only while shown, not in other states or behind the black screen.
        running: !panel.videoPaused && panel.visible
        onTriggered: panel.cameraValue += 1
    }

    Column {
        id: texts
        anchors.centerIn: parent
        Text {
            id: timeLabel
            anchors.horizontalCenter: parent.horizontalCenter
            text: new Date(panel.cameraValue * 1000).toLocaleString(Dates.locale, "hh:mm:ss AP")
            font.pixelSize: Theme.textLabel
            font.bold: true
            font.family: latoBold.name
            color: Theme.white
        }
        Text {
            id: dateLabel
            anchors.horizontalCenter: parent.horizontalCenter
            text: new Date(panel.cameraValue * 1000).toLocaleString(Dates.locale, "MM/dd")
            font.pixelSize: Theme.textLabel
            font.bold: true
            font.family: latoBold.name
            color: Theme.white
        }
    }
}
