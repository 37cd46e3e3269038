import QtQuick 2.15
import CppImport 1.0
import "../ui"
import "../ui/CloudText.js" as CloudText

// The cloud-recording timeline of a camera: the recorded intervals of the
// cloud laid out from now back to the oldest record, a slider to pick a
// moment, and the playback of the stream at that moment (an offset in
// seconds back from the cloud's current time).
Item {
    id: timeLine
    property var glitem: null
    // Seconds since 1970 outgrow a QML int in 2038.
    property real server_datetime: 0
    property var intervalList: []
    property int differentTime: 0
    property real startChank: 0
    property string videoUrl: ""
    property string videoUrlForPlayer: ""
    property bool initialized: false
    property real currentValue: 0
    property bool reconnecting: false
    // Camera ids are unsigned 32-bit: beyond a QML int.
    property real cameraId: 0
    property real currentSliderValue: 0
    property string intervalName: "6h"
    property date nowDate: new Date()
    property bool visibleLiveIndicator: false
    property bool visibleGoToLiveButton: false
    height: 44

    // ---- geometry (GUI thread, bindings) ----
    readonly property var secondsPerPageTable: ({ "6h": 21600, "2h": 7200, "1h": 3600, "30m": 1800, "15m": 900, "5m": 300 })
    readonly property var labelIntervalTable: ({ "6h": 7200, "2h": 1800, "1h": 1200, "30m": 600, "15m": 300, "5m": 60 })
    readonly property int secondsPerPage: secondsPerPageTable[intervalName] || 21600
    readonly property int labelInterval: labelIntervalTable[intervalName] || 7200
    readonly property real pages: (server_datetime - startChank) / secondsPerPage
    readonly property real pixelsPerSecond: flick.width > 0 ? flick.width / secondsPerPage : 0

    // ---- update bookkeeping (GUI thread) ----
    property alias updateTimer: updateTimer
    property alias slider: slider
    property alias flickable: flick
    property alias intervalModel: intervalModel
    property alias recordStrip: recordStrip
    property alias bar: bar
    property alias dayLabel: dayLabel
    property int labelSpacer: 0
    property int labelEvery: 7200
    property real labelCount: 0
    readonly property real labelStep: labelEvery * pixelsPerSecond
    // The ticks within the visible part (and a margin for their texts).
    readonly property real firstShownLabel: labelStep > 0
        ? Math.max(0, Math.ceil((slider.width - flick.contentX - flick.width - 100) / labelStep - labelSpacer / labelEvery)) : 0
    readonly property real lastShownLabel: labelStep > 0
        ? Math.min(labelCount - 1, Math.floor((slider.width - flick.contentX + 100) / labelStep - labelSpacer / labelEvery)) : -1
    // The recorded spans as seconds back from now, newest first; like the
    // ticks, only the ones in sight are made: a history of thousands of
    // records would otherwise stall the window for seconds.
    property var segments: []
    readonly property real sightNewest: pixelsPerSecond > 0 ? (slider.width - flick.contentX - flick.width) / pixelsPerSecond : 0
    readonly property real sightOldest: pixelsPerSecond > 0 ? (slider.width - flick.contentX) / pixelsPerSecond : 0
    readonly property int firstShownSegment: firstSpanAfter(segments, sightNewest, true)
    readonly property int lastShownSegment: firstSpanAfter(segments, sightOldest, false) - 1
    property int updateTicks: 0
    property real startValue: 0
    // An interval request of ours is on its way; other answers are not ours.
    property bool waitingForIntervals: false
    readonly property string dayText: dayDate.text + " " + dayName.text
    readonly property string pickedText: pickedTime.text

    signal needUpdateSliderPosition()

    function addressAt(offset) {
        return videoUrl.split("%u").join(String(Math.max(0, Math.round(offset))))
    }
    function lastInterval() { return intervalList[intervalList.length - 1] }

    // The client runs one call at a time and its answers name no camera: a
    // request of ours still on its way is cancelled before its answer could
    // be taken for another camera's or another screen's.
    function cancelRequest() {
        if (waitingForIntervals)
            cloud_api_manager.cancelMethod()
        waitingForIntervals = false
    }

    function requestIntervals() {
        cancelRequest()
        waitingForIntervals = true
        cloud_api_manager.callMethod(CloudApiManager.M_GET_INTERVAL_LIST, { "camID": cameraId })
    }

    function getIntervalList(url) {
        intervalModel.clear()
        segments = []
        labelCount = 0
        initialized = false
        reconnecting = false
        updateTimer.stop()
        updateTicks = 0
        intervalList = []
        // Nothing chosen yet for this opening; the first answer sets it.
        currentSliderValue = 0
        videoUrl = url ? String(url) : ""
        videoUrlForPlayer = addressAt(0)
        visibleLiveIndicator = true
        visibleGoToLiveButton = false
        if (glitem)
            glitem.playVideo(videoUrlForPlayer)
        requestIntervals()
    }

    function closePlayer(message) {
        updateTimer.stop()
        valueTimer.stop()
        if (glitem) {
            glitem.showMessage(message)
            main.loaderPlayerScreen.source = ""
            glitem.state = "Closed"
            glitem.stopVideo(true)
            glitem.enabled = false
        }
    }

    // Seconds a date can hold; larger "times" cannot be shown or laid out.
    readonly property real latestTime: 8.64e12
    function isTime(value) { return typeof value === "number" && isFinite(value) && Math.abs(value) <= latestTime }

    // The answer's intervals in ascending order, without entries that are not
    // a span of time.
    function cleanIntervals(list) {
        var out = []
        for (var i = 0; list && i < list.length; ++i) {
            var interval = list[i] || {}
            var start = interval.start
            var end = interval.end
            if (isTime(start) && isTime(end) && end >= start)
                out.push({ "start": start, "end": end })
        }
        out.sort(function (a, b) { return a.start - b.start })
        // Overlapping records are one span of video: kept apart, the bar
        // would draw the overlap twice and push older records off its
        // left end, and a record ending after the next one's end would hide
        // the true last end.
        var merged = []
        for (var j = 0; j < out.length; ++j) {
            var previous = merged[merged.length - 1]
            if (previous && out[j].start < previous.end)
                previous.end = Math.max(previous.end, out[j].end)
            else
                merged.push(out[j])
        }
        return merged
    }

    function takeAnswer(data) {
        data = data || {}
        if (data.result !== CloudApiManager.M_SUCCESS) {
            closePlayer(data.message !== undefined && data.message !== "" ? CloudText.message(data.message) : qsTr("Unknown error"))
            return
        }
        var list = cleanIntervals(data.intervalList)
        if (list.length === 0) {
            closePlayer(qsTr("Not found any records"))
            return
        }
        intervalList = list
        // A cloud clock behind its own last record would put records in
        // the future; the last record's end is the latest "now" we know.
        var serverTime = Number(data.server_datetime)
        server_datetime = isTime(serverTime) ? Math.max(serverTime, list[list.length - 1].end) : list[list.length - 1].end
        nowDate = new Date(server_datetime * 1000)
        slider.to = server_datetime
        if (!initialized) {
            initialize()
            updateTimer.start()
        } else {
            rebuildModels()
            needUpdateSliderPosition()
            console.log("[TimeLineSecurity]: Interval List successfully updated!")
        }
    }

    function initialize() {
        console.log("[TimeLineSecurity]: Server date: " + nowDate)
        console.log("[TimeLineSecurity]: Current ts: " + Math.floor(Date.now() / 1000))
        console.log("[TimeLineSecurity]: Server ts: " + server_datetime)
        console.log("[TimeLineSecurity]: Last chank: " + lastInterval().end)
        startChank = intervalList[0].start
        differentTime = (nowDate.getTimezoneOffset() + zd_profile_manager.getTimeZoneForCam(cameraId)) * 60
        rebuildModels()
        initialized = true
        playLastChank()
        if (glitem)
            glitem.updateSliderPosition()
        currentSliderValue = slider.value
    }

    function rebuildModels() {
        intervalModel.clear()
        var n = intervalList.length
        if (n === 0) {
            segments = []
            return
        }
        var rows = []
        var spans = []
        var back = 0
        var last = lastInterval()
        if (server_datetime > last.end) {
            rows.push({ "seconds": server_datetime - last.end, "recorded": false })
            back += server_datetime - last.end
        }
        for (var i = n - 1; i >= 0; --i) {
            var length = intervalList[i].end - intervalList[i].start
            rows.push({ "seconds": length, "recorded": true })
            spans.push({ "back": back, "seconds": length })
            back += length
            if (i > 0) {
                var gap = Math.max(0, intervalList[i].start - intervalList[i - 1].end)
                rows.push({ "seconds": gap, "recorded": false })
                back += gap
            }
        }
        intervalModel.append(rows)
        segments = spans
        rebuildLabels()
    }

    // The first span (newest first) whose older end, or else its newer end,
    // lies beyond the given seconds back from now; the spans neither overlap
    // nor go out of order, so both ends grow with the index.
    function firstSpanAfter(spans, back, byOlderEnd) {
        var low = 0
        var high = spans.length
        while (low < high) {
            var middle = (low + high) >> 1
            var edge = spans[middle].back + (byOlderEnd ? spans[middle].seconds : 0)
            if (byOlderEnd ? edge <= back : edge < back)
                low = middle + 1
            else
                high = middle
        }
        return low
    }

    // The time labels, from now back: a spacer of labelSpacer seconds at the
    // right end, then labelCount ticks labelEvery seconds apart. Only the
    // ticks in sight are made, so a long history costs nothing. Computed
    // from the tables, not the bindings: a zoom change rebuilds the labels
    // before the bindings that depend on it have caught up.
    function rebuildLabels() {
        if (intervalList.length === 0) {
            labelCount = 0
            return
        }
        var perPage = secondsPerPageTable[intervalName] || 21600
        var every = labelIntervalTable[intervalName] || 7200
        var now = server_datetime + differentTime
        var m = now % every
        if (m === 0)
            m = every
        var fewerThanOnePage = (server_datetime - startChank) / perPage < 1
        var endTime = fewerThanOnePage ? server_datetime - perPage + differentTime : startChank + differentTime
        labelEvery = every
        labelSpacer = m
        labelCount = Math.max(0, Math.ceil((now - m - endTime) / every))
    }
    // The camera's wall-clock time of tick k (0 is the newest).
    function labelTime(k) { return server_datetime + differentTime - labelSpacer - k * labelEvery }
    function labelText(k) { return new Date(labelTime(k) * 1000).toLocaleString(Dates.locale, "hh:mm AP") }

    function playAt(t) {
        startValue = t
        videoUrlForPlayer = addressAt(server_datetime - t)
        reopenPlayer()
    }

    function playLastChank() {
        if (intervalList.length === 0)
            return
        var last = lastInterval()
        if (server_datetime - last.end < 30) {
            slider.value = slider.to
            playAt(server_datetime)
        } else {
            slider.value = last.end - 6
            playAt(slider.value)
            if (glitem)
                glitem.showMessage(qsTr("More records not found. Playing last recorded fragment."))
        }
    }

    function playSelectedChank(time) {
        var list = intervalList
        if (list.length === 0) {
            reopenPlayer()
            return
        }
        for (var i = 0; i < list.length; ++i) {
            if (list[i].start < time && time < list[i].end) {
                console.log("[TimeLineSecurity]: has video, select chank #" + i)
                slider.value = time
                playAt(time)
                return
            }
            if (i + 1 < list.length && list[i].end < time && time < list[i + 1].start) {
                console.log("[TimeLineSecurity]: no video, select chank #" + (i + 1))
                slider.value = list[i + 1].start
                playAt(list[i + 1].start)
                return
            }
        }
        if (time === list[0].start) {
            slider.value = time
            playAt(time)
            return
        }
        playLastChank()
    }

    function reopenPlayer() {
        if (!glitem)
            return
        glitem.stopVideo(!reconnecting)
        if (videoUrlForPlayer.indexOf("/0.m3u8") < 0) {
            visibleLiveIndicator = false
            visibleGoToLiveButton = intervalList.length > 0 && server_datetime - lastInterval().end < 10
        } else {
            visibleLiveIndicator = true
            visibleGoToLiveButton = false
        }
        glitem.playVideo(videoUrlForPlayer)
    }

    function reconnect() {
        if (reconnecting)
            return
        reconnecting = true
        console.log("[TimeLineSecurity]: Need reconnect, find new chank!")
        updateTimer.stop()
        playSelectedChank(currentValue + 200)
    }

    function pause() { valueTimer.stop() }
    // The shown moment counts on again even when resuming leaves the slider
    // where it was (no value change restarts the count then).
    function unpause() {
        playSelectedChank(currentValue)
        valueTimer.restart()
    }

    function stopRecordingOfPlayer() {
        if (glitem && glitem.recording)
            glitem.stopRecording()
    }

    function sliderReleased() {
        if (!initialized)
            return
        updateTimer.stop()
        var value = Math.round(slider.value)
        if (value > server_datetime)
            value = server_datetime - 1
        playSelectedChank(value)
        currentSliderValue = value
    }

    function scrollToHandle() {
        var handleX = slider.handleX
        if (handleX > flick.width)
            flick.contentX = Math.max(0, Math.min(handleX - flick.width / 2, flick.contentWidth - flick.width))
        else
            flick.contentX = 0
    }
    onNeedUpdateSliderPosition: scrollToHandle()
    onIntervalNameChanged: if (initialized) { rebuildLabels(); Qt.callLater(scrollToHandle) }

    Connections {
        target: cloud_api_manager
        function onMethodAnswered(name, data) {
            if (name !== CloudApiManager.M_GET_INTERVAL_LIST || !timeLine.waitingForIntervals)
                return
            if (!timeLine.glitem || timeLine.glitem.state !== "CameraSecurity" || cloud_api_manager.eventAccepted)
                return
            cloud_api_manager.eventAccepted = true
            timeLine.waitingForIntervals = false
            timeLine.takeAnswer(data)
        }
    }

    Connections {
        target: timeLine.glitem
        function onVideoStarted() {
            if (timeLine.glitem.state !== "CameraSecurity")
                return
            timeLine.reconnecting = false
            timeLine.startValue = slider.value
            if (timeLine.initialized && !updateTimer.running)
                updateTimer.start()
        }
        function onStreamEOF() {
            if (timeLine.glitem.state === "CameraSecurity")
                timeLine.reconnect()
        }
        function onStateChanged() {
            if (timeLine.glitem.state !== "CameraSecurity") {
                updateTimer.stop()
                valueTimer.stop()
                timeLine.cancelRequest()
            }
        }
    }

    Connections {
        target: main
        function onBackClicked() {
            if (!timeLine.glitem || timeLine.glitem.state !== "CameraSecurity")
                return
            timeLine.cancelRequest()
            timeLine.updateTicks = 0
            timeLine.startValue = 0
            updateTimer.stop()
        }
    }

    Timer {
        id: updateTimer
        interval: 1000
        repeat: true
        onTriggered: {
            if (!timeLine.glitem || timeLine.glitem.state !== "CameraSecurity" || slider.pressed)
                return
            timeLine.updateTicks += 1
            if (timeLine.updateTicks % 60 !== 0)
                return
            var played = timeLine.glitem.getCurrentTime()
            var position = timeLine.startValue + Math.max(0, Math.floor(played))
            console.log("[TimeLineSecurity]: M_GET_INTERVAL_LIST")
            timeLine.requestIntervals()
            slider.value = position
            timeLine.currentSliderValue = slider.value
        }
    }

    // Counts the shown moment on between the player's own position updates.
    Timer {
        id: valueTimer
        interval: 1000
        repeat: true
        onTriggered: timeLine.currentValue += 1
    }

    // ---- back and forward ----
    Item {
        id: backButton
        width: 30
        height: parent.height
        anchors.left: parent.left
        enabled: timeLine.pages > 1
        opacity: !enabled || backArea.pressed ? 0.5 : 1
        Text {
            anchors.centerIn: parent
            text: "\u2039"
            color: Theme.white
            font.pixelSize: Theme.textBanner
            font.family: latoBold.name
        }
        MouseArea {
            id: backArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: flick.flick(1000, 0)
        }
    }

    Item {
        id: forwardButton
        width: 30
        height: parent.height
        anchors.right: parent.right
        enabled: timeLine.pages > 1
        opacity: !enabled || forwardArea.pressed ? 0.5 : 1
        Text {
            anchors.centerIn: parent
            text: "\u203a"
            color: Theme.white
            font.pixelSize: Theme.textBanner
            font.family: latoBold.name
        }
        MouseArea {
            id: forwardArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: flick.flick(-1000, 0)
        }
    }

    ListModel { id: intervalModel }

    Flickable {
        id: flick
        anchors.left: backButton.right
        anchors.right: forwardButton.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        clip: true
        contentWidth: slider.width
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        onContentXChanged: dayLabel.show()

        Item {
            id: slider
            property real from: timeLine.pages > 1 ? timeLine.startChank : timeLine.server_datetime - timeLine.secondsPerPage
            property real to: 0
            property real value: 0
            readonly property bool pressed: sliderArea.pressed
            readonly property real handleX: to > from ? (Math.min(Math.max(value, from), to) - from) / (to - from) * width : 0
            width: timeLine.pages < 1 ? flick.width : timeLine.pages * flick.width
            height: flick.height

            onValueChanged: {
                timeLine.currentValue = Math.round(value)
                valueTimer.restart()
            }

            function valueAt(x) {
                var ratio = width > 0 ? Math.min(Math.max(x / width, 0), 1) : 0
                return Math.round(from + ratio * (to - from))
            }

            // Grey track and the recorded parts over it, from now (right) back.
            Rectangle {
                id: bar
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.verticalCenterOffset: -6
                height: 10
                color: Theme.timelineShade
            }
            Item {
                id: recordStrip
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: bar.verticalCenter
                height: 8
                Repeater {
                    model: Math.max(0, timeLine.lastShownSegment - timeLine.firstShownSegment + 1)
                    Rectangle {
                        readonly property var span: timeLine.segments[timeLine.firstShownSegment + index]
                        // The list may change before the count follows.
                        x: span ? recordStrip.width - (span.back + span.seconds) * timeLine.pixelsPerSecond : 0
                        width: span ? span.seconds * timeLine.pixelsPerSecond : 0
                        height: 8
                        radius: 3
                        color: Theme.timelineEvent
                    }
                }
            }

            // Time labels from now back.
            Item {
                id: labelStrip
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: bar.bottom
                anchors.topMargin: Theme.spacingHairline
                height: 18
                Repeater {
                    // However odd the times, no more than fit in sight.
                    model: Math.max(0, Math.min(timeLine.lastShownLabel - timeLine.firstShownLabel + 1,
                                                Math.ceil((flick.width + 200) / Math.max(1, timeLine.labelStep)) + 1))
                    Item {
                        readonly property real tick: timeLine.firstShownLabel + index
                        x: labelStrip.width - (timeLine.labelSpacer + tick * timeLine.labelEvery) * timeLine.pixelsPerSecond
                        Rectangle {
                            x: -1
                            width: 2
                            height: 3.5
                            color: Theme.timelineMark
                        }
                        Text {
                            x: -width / 2
                            y: 4
                            text: timeLine.labelText(parent.tick)
                            font.pixelSize: Theme.textTiny
                            font.bold: true
                            font.family: latoBold.name
                            color: Theme.timelineText
                        }
                    }
                }
            }

            Rectangle {
                id: handle
                x: slider.handleX - width / 2
                anchors.verticalCenter: bar.verticalCenter
                width: 12
                height: 12
                radius: 6
                color: Theme.white
            }

            MouseArea {
                id: sliderArea
                anchors.fill: parent
                // Nothing to pick before the first interval answer.
                enabled: timeLine.initialized
                preventStealing: true
                cursorShape: Qt.PointingHandCursor
                onPressed: {
                    timeLine.stopRecordingOfPlayer()
                    slider.value = slider.valueAt(mouse.x)
                }
                onPositionChanged: if (pressed) slider.value = slider.valueAt(mouse.x)
                onReleased: {
                    timeLine.stopRecordingOfPlayer()
                    timeLine.sliderReleased()
                }
            }

        }
    }

    // The picked moment in the camera's own time, while pressed (outside
    // the flickable, which clips).
    Item {
        id: pickedLabel
        width: 127
        height: 30
        x: flick.x + slider.handleX - flick.contentX - width / 2
        y: -height - 10
        opacity: slider.pressed ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 100 } }
        Rectangle {
            anchors.fill: parent
            radius: 5
            color: Theme.overlayBadge
        }
        Rectangle {
            width: 14
            height: 14
            rotation: 45
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.verticalCenter: parent.bottom
            color: Theme.overlayBadge
            z: -1
        }
        Text {
            id: pickedTime
            anchors.centerIn: parent
            text: new Date((slider.value + timeLine.differentTime) * 1000).toLocaleString(Dates.locale, "MM/dd hh:mm AP")
            font.pixelSize: Theme.textLabel
            font.bold: true
            font.family: latoBold.name
            color: Theme.white
        }
    }

    // The day at the centre of the visible part, shown while scrolling.
    Item {
        id: dayLabel
        // Seconds since 1970 outgrow a QML int in 2038.
        property real centreTime: Math.round(slider.from + (flick.contentX + flick.width / 2) * (slider.to - slider.from) / Math.max(1, slider.width))
        property real rise: 20
        anchors.horizontalCenter: flick.horizontalCenter
        // Measured from the bar (the flickable scrolls only sideways).
        y: flick.y + bar.y - rise - height
        width: dayRow.width
        height: dayRow.height
        opacity: 0
        function show() {
            fade.stop()
            opacity = 1
            rise = 20
            fade.start()
        }
        Row {
            id: dayRow
            spacing: Theme.spacingTiny
            Text {
                id: dayDate
                text: new Date((dayLabel.centreTime + timeLine.differentTime) * 1000).toLocaleString(Dates.locale, "d MMM")
                font.pixelSize: Theme.textNote
                font.family: latoBold.name
                color: Theme.white
            }
            Text {
                id: dayName
                text: new Date((dayLabel.centreTime + timeLine.differentTime) * 1000).toLocaleString(Dates.locale, "dddd")
                font.pixelSize: Theme.textNote
                font.family: latoBold.name
                color: Theme.timelineEvent
            }
        }
        SequentialAnimation {
            id: fade
            PauseAnimation { duration: 2000 }
            ParallelAnimation {
                NumberAnimation { target: dayLabel; property: "opacity"; to: 0; duration: 400 }
                NumberAnimation { target: dayLabel; property: "rise"; to: 50; duration: 400 }
            }
        }
    }
}
