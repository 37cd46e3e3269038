import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// Position slider of recorded videos, with its trimming overlay: elapsed
// time on the left, remaining time on the right.
Rectangle {
    id: timeLine
    property var glitem: null
    property alias updateTimer: updateTimer
    property alias currentSliderValue: slider.value
    property alias maximumSliderValue: slider.to
    property alias slider: slider
    property alias cropSlider: cropSlider
    property alias elapsedText: elapsedText.text
    property alias remainingText: remainingText.text
    // The last position the user dragged to (-1 is not a position).
    property real pressedValue: 0
    // Where the handle is drawn. While pictures play it moves when the
    // player asks for the pass that shows the next one: the timer's ticks
    // between two pictures then draw nothing of their own.
    readonly property bool followsPictures: updateTimer.running && !slider.pressed && glitem !== null
                                            && glitem.playButtonPlaying === true
    property real pictureHandlePosition: 0
    readonly property real handlePosition: followsPictures ? pictureHandlePosition : slider.visualPosition
    onFollowsPicturesChanged: pictureHandlePosition = slider.visualPosition
    height: 44
    color: Theme.overlayPanel
    radius: 4

    function timeText(seconds) { return glitem ? glitem.getTimeAsText(seconds) : "" }
    function showTimes(position) {
        elapsedText.text = timeText(position)
        remainingText.text = "-" + timeText(slider.to - position)
    }
    function reset() {
        slider.value = 0
        elapsedText.text = "00:00:00"
        remainingText.text = "-00:00:00"
    }
    function showCropSlider() {
        cropSlider.visible = true
        cropSlider.updateData()
    }
    function hideCropSlider() { cropSlider.visible = false }
    function getStartTime() { return cropSlider.getStartTime() }
    function getEndTime() { return cropSlider.getEndTime() }
    function isFileState() {
        return glitem && (glitem.state === "Video" || glitem.state === "EquirectangularVideo" || glitem.state === "Demo")
    }

    function released() {
        var position = slider.value
        if (!glitem)
            return
        if (glitem.isPaused()) {
            // Only recorded: the page seeks there when play resumes.
            if (glitem.isRenderStopped()) {
                glitem.reopen(position)
                glitem.blackScreen.visible = true
            }
            slider.value = position
            showTimes(position)
        } else if (slider.to > 0) {
            glitem.changeSliderValue(position / slider.to * 1000)
        }
    }

    // Runs from the start of a file to its end; while the timeline is hidden
    // (the loading indicator is up) its ticks do nothing.
    Timer {
        id: updateTimer
        interval: 30
        repeat: true
        onTriggered: {
            if (!timeLine.glitem || !timeLine.visible || timeLine.glitem.isPaused())
                return
            slider.from = 0
            var duration = timeLine.glitem.getCurrentDuration()
            if (slider.to !== duration)
                slider.to = duration
            var position = timeLine.glitem.getCurrentTime()
            if (position > 0) {
                if (!slider.pressed)
                    slider.value = position
                timeLine.showTimes(slider.value)
            }
        }
    }

    Connections {
        target: timeLine.glitem ? timeLine.glitem.news : null
        function onPassAsked() { timeLine.pictureHandlePosition = slider.visualPosition }
    }
    Connections {
        target: timeLine.glitem
        function onStreamEOF() {
            if (!timeLine.isFileState())
                return
            updateTimer.stop()
            slider.value = slider.to
            elapsedText.text = timeLine.timeText(slider.to)
            remainingText.text = timeLine.timeText(0)
        }
        function onVideoStarted() {
            if (timeLine.isFileState() && !updateTimer.running)
                updateTimer.start()
        }
        // A file that brings no lens profile never reports videoStarted,
        // yet its position moves from its first picture on.
        function onFirstPainted() {
            if (timeLine.isFileState() && !updateTimer.running)
                updateTimer.start()
        }
        // Live sources have no position to follow.
        function onStateChanged() {
            if (!timeLine.isFileState())
                updateTimer.stop()
        }
    }

    Slider {
        id: slider
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 31
        anchors.rightMargin: 31
        anchors.verticalCenter: parent.verticalCenter
        from: 0
        to: 0
        value: 0
        live: true
        onMoved: {
            if (value === -1)
                return
            timeLine.pressedValue = value
            timeLine.showTimes(value)
            if (!updateTimer.running)
                updateTimer.start()
        }
        onPressedChanged: if (!pressed) timeLine.released()

        background: Rectangle {
            x: slider.leftPadding
            y: slider.topPadding + slider.availableHeight / 2 - height / 2
            width: slider.availableWidth
            height: 5
            radius: 2
            color: Theme.timelineTrack
            Rectangle {
                width: timeLine.handlePosition * parent.width
                height: parent.height
                radius: 2
                color: Theme.trimSelection
            }
        }
        handle: Rectangle {
            x: slider.leftPadding + timeLine.handlePosition * (slider.availableWidth - width)
            y: slider.topPadding + slider.availableHeight / 2 - height / 2
            width: 12
            height: 12
            radius: 6
            color: Theme.white
        }

        // Passes every event on; only the pointer changes.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            cursorShape: Qt.PointingHandCursor
        }
    }

    CropSlider {
        id: cropSlider
        visible: false
        glitem: timeLine.glitem
        anchors.left: slider.left
        anchors.right: slider.right
        anchors.verticalCenter: slider.verticalCenter
        sliderDuration: slider.to
    }

    Text {
        id: elapsedText
        visible: !cropSlider.visible
        anchors.left: parent.left
        anchors.leftMargin: 31
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingHairline
        text: "00:00:00"
        font.pixelSize: Theme.textTiny
        font.family: latoRegular.name
        color: Theme.timelineText
    }
    Text {
        id: remainingText
        visible: !cropSlider.visible
        anchors.right: parent.right
        anchors.rightMargin: 31
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Theme.spacingHairline
        text: "-00:00:00"
        font.pixelSize: Theme.textTiny
        font.family: latoRegular.name
        color: Theme.timelineText
    }
}
