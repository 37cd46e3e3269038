import QtQuick 2.15
import QtTest 1.15
import CppImport 1.0

// The player's timelines in the real root window: the cloud-recording
// timeline against the simulated cloud (signed in as the demo account), its
// zoom and date panel, and the position slider of recorded videos.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null

    // The page's render loop, for the tests that play a file.
    Timer {
        id: renderLoop
        interval: 10
        repeat: true
        onTriggered: {
            var item = main.glitem1
            if (!item.initialized)
                item.initialize()
            if (item.isRenderStopped())
                return
            item.renderInMyContext()
            lib360utils.updateWin()
        }
    }

    SignalSpy {
        id: answers
        target: cloud_api_manager
        signalName: "methodAnswered"
    }

    TestCase {
        id: tc
        name: "Timelines"
        when: windowShown
        property var component: Qt.createComponent("qrc:/qml/main.qml")
        property var glitem: null
        property var tl: null
        // The simulated cloud's clock.
        readonly property int now: 1700003600
        // A stream template on a loopback port where nothing listens.
        readonly property string template: "http://127.0.0.1:9/cloud/%u.m3u8"
        property var played: []
        property int nextCamera: 3001

        function address(offset) { return template.replace("%u", offset) }
        function recordPlayed() { played.push(tl.videoUrlForPlayer) }

        function call(method, data) {
            var before = answers.count
            cloud_api_manager.callMethod(method, data)
            tryVerify(function () {
                for (var i = before; i < answers.count; ++i)
                    if (answers.signalArguments[i][0] === method)
                        return true
                return false
            }, 20000)
            for (var j = answers.count - 1; j >= before; --j)
                if (answers.signalArguments[j][0] === method)
                    return answers.signalArguments[j][1]
            return null
        }

        function initTestCase() {
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            main = component.createObject(testRoot)
            verify(main)
            glitem = main.glitem1
            tl = glitem.securityTimeLine
            glitem.x = 0
            glitem.y = 56
            glitem.width = 1000
            glitem.height = 600
            tl.videoUrlForPlayerChanged.connect(recordPlayed)
            zd_profile_manager.setCloudLoginAndPassword("demo@zelvo.test", "demo-password")
            compare(call(CloudApiManager.M_GET_ACCESS_TOKEN, {}).result, CloudApiManager.M_SUCCESS)
        }

        function cleanupTestCase() {
            tl.videoUrlForPlayerChanged.disconnect(recordPlayed)
            main.destroy()
            main = null
            wait(0)
        }

        function cleanup() {
            player_test.clearCloudFaults()
            main.messageShower.source = ""
            tl.updateTimer.interval = 1000
            glitem.state = "Closed"
            glitem.enabled = false
            glitem.playing = false
            // The page pauses a file at its end.
            if (glitem.isPaused())
                glitem.hitPause(false)
            compare(player_test.takeQmlWarnings(), [])
        }

        function shownMessage() { return main.messageShower.item ? main.messageShower.item.message : "" }

        // A new camera of the demo account whose cloud holds the intervals
        // (seconds relative to the cloud's clock), opened on the page.
        function openSecurity(intervals, options) {
            options = options || {}
            var id = options.id || nextCamera++
            var list = intervals.map(function (iv) { return [now + iv[0], now + iv[1]] })
            verify(player_test.loadCloudSeed(JSON.stringify({ "cameras": [{
                "id": id, "owner": "demo@zelvo.test", "mode": 1, "intervals": list,
                "timezone": options.timezone || "UTC" }] })))
            if (options.cameraList)
                compare(call(CloudApiManager.M_GET_CAMERA_LIST, {}).result, CloudApiManager.M_SUCCESS)
            if (options.fault)
                options.fault("/api/users/me/cameras/" + id + "/interval")
            player_test.clearCloudRequests()
            glitem.cameraData = { "id": id }
            glitem.sharedData = { "is_shared": false }
            glitem.state = "CameraSecurity"
            glitem.enabled = true
            tl.videoUrlForPlayer = ""
            played = []
            tl.getIntervalList(template)
            return id
        }

        function openAndWait(intervals, options) {
            var id = openSecurity(intervals, options)
            tryCompare(tl, "initialized", true, 20000)
            return id
        }

        function test_last_interval_data() {
            return [
                { tag: "ended 20 s before: live", end: -20, offset: 0, live: true, message: "" },
                { tag: "ended 40 s before: its end - 6 s", end: -40, offset: 46, live: false,
                  message: "More records not found. Playing last recorded fragment." },
                { tag: "ended 30 s before: not live any more", end: -30, offset: 36, live: false,
                  message: "More records not found. Playing last recorded fragment." }
            ]
        }
        function test_last_interval(data) {
            openAndWait([[-3600, -3000], [-900, data.end]])
            // Played live at once, then the chosen moment.
            compare(played[0], address(0))
            compare(tl.videoUrlForPlayer, address(data.offset))
            compare(tl.visibleLiveIndicator, data.live)
            compare(tl.visibleGoToLiveButton, false)
            compare(tl.slider.value, now - data.offset)
            compare(tl.currentSliderValue, now - data.offset)
            compare(tl.startChank, now - 3600)
            compare(shownMessage(), data.message)
            compare(glitem.state, "CameraSecurity")
            compare(player_test.cloudRequests("/api/users/me/cameras/"),
                    ["GET /api/users/me/cameras/" + glitem.cameraData.id + "/interval"])
            var lines = player_test.takeLines().join("\n")
            verify(lines.indexOf("[TimeLineSecurity]: Server ts: " + now) >= 0, lines)
            verify(lines.indexOf("[TimeLineSecurity]: Last chank: " + (now + data.end)) >= 0, lines)
            verify(lines.indexOf("[TimeLineSecurity]: Current ts: ") >= 0, lines)
            verify(lines.indexOf("[TimeLineSecurity]: Server date: ") >= 0, lines)
        }

        function test_go_live_after_recent_end() {
            openAndWait([[-600, -5]])
            compare(tl.videoUrlForPlayer, address(0))
            verify(tl.visibleLiveIndicator)
            verify(!tl.visibleGoToLiveButton)
            tl.playSelectedChank(now - 300)
            compare(tl.videoUrlForPlayer, address(300))
            verify(!tl.visibleLiveIndicator)
            verify(tl.visibleGoToLiveButton)
            // Older last records never offer to go live.
            openAndWait([[-600, -15]])
            tl.playSelectedChank(now - 300)
            verify(!tl.visibleGoToLiveButton)
        }

        // Intervals [-3000, -2000] and [-1000, -500]; a boundary is outside
        // its interval.
        function test_selected_time_data() {
            return [
                { tag: "inside the first", t: -2500, offset: 2500, slider: -2500, log: "has video, select chank #0" },
                { tag: "inside the second", t: -501, offset: 501, slider: -501, log: "has video, select chank #1" },
                { tag: "in the gap", t: -1500, offset: 1000, slider: -1000, log: "no video, select chank #1" },
                { tag: "first start", t: -3000, offset: 3000, slider: -3000, log: "" },
                { tag: "end of the first", t: -2000, offset: 506, slider: -506, log: "" },
                { tag: "start of the second", t: -1000, offset: 506, slider: -506, log: "" },
                { tag: "end of the last", t: -500, offset: 506, slider: -506, log: "" },
                { tag: "before the first", t: -3100, offset: 506, slider: -506, log: "" },
                { tag: "after the last", t: -100, offset: 506, slider: -506, log: "" }
            ]
        }
        function test_selected_time(data) {
            if (!tl.initialized || glitem.state !== "CameraSecurity" || tl.startChank !== now - 3000)
                openAndWait([[-3000, -2000], [-1000, -500]])
            glitem.state = "CameraSecurity"
            glitem.enabled = true
            main.messageShower.source = ""
            player_test.takeLines()
            tl.playSelectedChank(now + data.t)
            compare(tl.videoUrlForPlayer, address(data.offset))
            compare(tl.slider.value, now + data.slider)
            var lines = player_test.takeLines().join("\n")
            if (data.log !== "")
                verify(lines.indexOf("[TimeLineSecurity]: " + data.log) >= 0, lines)
            else
                verify(lines.indexOf("select chank") < 0, lines)
            compare(shownMessage() !== "", data.offset === 506)
        }

        function test_reconnect_jumps_200_s_once() {
            openAndWait([[-5000, -1000], [-900, -40]])
            tl.playSelectedChank(now - 4000)
            player_test.takeLines()
            glitem.streamEOF()
            verify(tl.reconnecting)
            compare(player_test.takeLogged("[TimeLineSecurity]: Need reconnect, find new chank!"), 1)
            // The position counts on every second of playback.
            var offset = now - Number(tl.videoUrlForPlayer.match(/\/(\d+)\.m3u8$/)[1])
            verify(offset >= now - 3800 && offset <= now - 3790, "reconnected at " + (offset - now))
            var after = tl.videoUrlForPlayer
            tl.reconnect()
            compare(tl.videoUrlForPlayer, after)
            compare(player_test.takeLogged("Need reconnect"), 0)
        }

        function test_interval_list_refreshed_every_60_ticks() {
            var id = openAndWait([[-3000, -2000], [-1000, -500]])
            verify(tl.updateTimer.running)
            player_test.takeLines()
            // The cloud records more while the camera is watched.
            verify(player_test.loadCloudSeed(JSON.stringify({ "cameras": [{
                "id": id, "owner": "demo@zelvo.test", "mode": 1,
                "intervals": [[now - 3000, now - 2000], [now - 1000, now - 500], [now - 400, now - 300]] }] })))
            // Quick ticks until a request is out, then the usual pace: each
            // 60th tick cancels a request still on its way, so a slow cloud
            // would never get to answer quick ticks.
            var path = "/api/users/me/cameras/" + id + "/interval"
            tl.updateTimer.interval = 5
            tryVerify(function () { return player_test.cloudRequests(path).length >= 2 }, 20000)
            tl.updateTimer.interval = 1000
            tryVerify(function () { return tl.intervalList.length === 3 }, 20000)
            var lines = player_test.takeLines()
            var requestsLogged = lines.filter(function (l) { return l.indexOf("[TimeLineSecurity]: M_GET_INTERVAL_LIST") >= 0 }).length
            verify(requestsLogged >= 1)
            verify(lines.join("\n").indexOf("[TimeLineSecurity]: Interval List successfully updated!") >= 0)
            var requests = player_test.cloudRequests(path)
            // One at opening, then one per 60 ticks.
            verify(requests.length >= 2 && requests.length <= requestsLogged + 1, requests.length + " / " + requestsLogged)
            compare(tl.intervalModel.count, 6)
            compare(tl.intervalModel.get(0).seconds, 300)
            compare(tl.intervalModel.get(1).seconds, 100)
        }

        function test_no_records_closes_player() {
            // A small document stands in for the page.
            main.loaderPlayerScreen.source = "qrc:/qml/player/TimeZoomElement.qml"
            verify(main.loaderPlayerScreen.item)
            openSecurity([])
            tryCompare(glitem, "state", "Closed", 20000)
            compare(shownMessage(), "Not found any records")
            compare(glitem.enabled, false)
            compare(main.loaderPlayerScreen.item, null)
            verify(!tl.initialized)
        }

        function test_cloud_failure_closes_player() {
            openSecurity([[-600, -100]], { fault: function (path) { player_test.addCloudFault(path, 503, "Service is resting", 0) } })
            tryCompare(glitem, "state", "Closed", 20000)
            verify(shownMessage() !== "", "a message is shown")
            compare(glitem.enabled, false)
        }

        function test_time_out_closes_player_and_late_answer_is_ignored() {
            openSecurity([[-600, -100]], { fault: function (path) { player_test.addCloudFault(path, 0, "", 1500) } })
            cloud_api_manager.onMethodAnswered(CloudApiManager.M_GET_INTERVAL_LIST,
                                               { "result": CloudApiManager.M_TIMEOUT_ERROR, "message": "Request timed out" })
            compare(glitem.state, "Closed")
            compare(shownMessage(), "Request timed out")
            // The real answer comes late and finds the player closed.
            var before = answers.count
            tryVerify(function () { return answers.count > before }, 20000)
            verify(!tl.initialized)
            compare(glitem.state, "Closed")
        }

        // Answers that are not what the cloud should say; the real answer
        // is held back and comes too late to count.
        function test_odd_answers_data() {
            return [
                { tag: "unsorted, with entries that are no span", server: 0,
                  list: [{ "start": -100, "end": -50 }, { "start": "x", "end": 5 }, { "start": -1000, "end": -900 },
                         { "start": -10, "end": -20 }, {}, null, { "start": null, "end": -5 }],
                  intervals: [[-1000, -900], [-100, -50]], serverTime: 0, state: "CameraSecurity" },
                { tag: "server clock behind the last record", server: -500,
                  list: [{ "start": -1000, "end": -200 }],
                  intervals: [[-1000, -200]], serverTime: -200, state: "CameraSecurity" },
                { tag: "no server time", server: undefined,
                  list: [{ "start": -1000, "end": -200 }],
                  intervals: [[-1000, -200]], serverTime: -200, state: "CameraSecurity" },
                { tag: "overlapping records", server: 0,
                  list: [{ "start": -1000, "end": -400 }, { "start": -600, "end": -100 }],
                  intervals: [[-1000, -100]], serverTime: 0, state: "CameraSecurity" },
                // The later-starting record ends first: the last end is the
                // containing record's.
                { tag: "a record inside another", server: 0,
                  list: [{ "start": -900, "end": -800 }, { "start": -1000, "end": -10 }, { "start": -950, "end": -940 }],
                  intervals: [[-1000, -10]], serverTime: 0, state: "CameraSecurity", offset: 0 },
                { tag: "records that touch stay apart", server: 0,
                  list: [{ "start": -500, "end": -100 }, { "start": -1000, "end": -500 }],
                  intervals: [[-1000, -500], [-500, -100]], serverTime: 0, state: "CameraSecurity" },
                { tag: "after 2038", server: 499996400,
                  list: [{ "start": 499995400, "end": 499996380 }],
                  intervals: [[499995400, 499996380]], serverTime: 499996400, state: "CameraSecurity",
                  day: "18 Sep Sunday" },
                // Times no date can hold are not times.
                { tag: "a record ending in the year 300000", server: 0,
                  list: [{ "start": -1000, "end": -200 }, { "start": -100, "end": 1e19 }],
                  intervals: [[-1000, -200]], serverTime: 0, state: "CameraSecurity" },
                { tag: "a server clock in the year 300000", server: 1e19,
                  list: [{ "start": -1000, "end": -200 }],
                  intervals: [[-1000, -200]], serverTime: -200, state: "CameraSecurity" },
                { tag: "nothing usable", server: 0, list: [{ "start": "a", "end": "b" }], intervals: [],
                  serverTime: 0, state: "Closed" }
            ]
        }
        function test_odd_answers(data) {
            openSecurity([[-600, -100]], { fault: function (path) { player_test.addCloudFault(path, 0, "", 700) } })
            // Nothing of the camera opened before is drawn while waiting.
            compare(tl.intervalModel.count, 0)
            compare(tl.segments.length, 0)
            var list = data.list.map(function (iv) {
                if (iv === null)
                    return null
                var out = {}
                for (var key in iv)
                    out[key] = typeof iv[key] === "number" ? now + iv[key] : iv[key]
                return out
            })
            var answer = { "result": CloudApiManager.M_SUCCESS, "intervalList": list }
            if (data.server !== undefined)
                answer.server_datetime = now + data.server
            cloud_api_manager.onMethodAnswered(CloudApiManager.M_GET_INTERVAL_LIST, answer)
            compare(glitem.state, data.state)
            var expected = data.intervals.map(function (iv) { return { "start": now + iv[0], "end": now + iv[1] } })
            if (data.state === "Closed") {
                compare(shownMessage(), "Not found any records")
            } else {
                verify(tl.initialized)
                compare(tl.intervalList, expected)
                compare(tl.server_datetime, now + data.serverTime)
                compare(glitem.currentDatePanel.currentSliderValue, tl.slider.value)
                // The bar spans the slider exactly: from the oldest start to now.
                var total = 0
                for (var i = 0; i < tl.intervalModel.count; ++i) {
                    verify(tl.intervalModel.get(i).seconds >= 0)
                    total += tl.intervalModel.get(i).seconds
                }
                compare(total, tl.server_datetime - tl.startChank)
                if (data.offset !== undefined)
                    compare(tl.videoUrlForPlayer, address(data.offset))
                // The day in sight (UTC here: the camera has no zone).
                if (data.day !== undefined)
                    compare(tl.dayText, data.day)
            }
            // The held-back answer comes and changes nothing.
            var before = answers.count
            tryVerify(function () { return answers.count > before }, 20000)
            compare(glitem.state, data.state)
            if (data.state !== "Closed")
                compare(tl.intervalList, expected)
        }

        function test_long_history_makes_only_the_labels_in_sight() {
            openAndWait([[-30 * 86400, -100]])
            glitem.buttonInterval.select(5)
            compare(tl.labelCount, Math.ceil((30 * 86400 - tl.labelSpacer) / 60))
            var shown = tl.lastShownLabel - tl.firstShownLabel + 1
            verify(shown > 5 && shown < 40, shown + " labels made")
            // Scrolled to the oldest part, the ticks in sight are the oldest.
            tl.flickable.contentX = 0
            compare(tl.lastShownLabel, tl.labelCount - 1)
            glitem.buttonInterval.select(0)
        }

        // Leaving the timeline cancels its request: no answer comes for
        // another screen or camera to take, and one that comes anyway is
        // not the timeline's.
        function test_leaving_cancels_the_request() {
            openSecurity([[-600, -100]], { fault: function (path) { player_test.addCloudFault(path, 0, "", 700) } })
            var before = answers.count
            glitem.state = "Video"
            wait(1500)
            compare(answers.count, before)
            cloud_api_manager.onMethodAnswered(CloudApiManager.M_GET_INTERVAL_LIST, { "result": CloudApiManager.M_SUCCESS,
                "server_datetime": now, "intervalList": [{ "start": now - 600, "end": now - 100 }] })
            verify(!tl.initialized)
            compare(glitem.state, "Video")
            // The next opening gets its own answer.
            openAndWait([[-300, -10]])
            compare(tl.intervalList, [{ "start": now - 300, "end": now - 10 }])
        }

        // Back to the main window: the request on its way is cancelled and
        // the update timer stops with its count.
        function test_back_to_main_window() {
            openAndWait([[-600, -100]])
            tl.updateTicks = 30
            verify(tl.updateTimer.running)
            player_test.addCloudFault("/api/users/me/cameras/" + glitem.cameraData.id + "/interval", 0, "", 700)
            tl.requestIntervals()
            var before = answers.count
            main.backClicked()
            verify(!tl.updateTimer.running)
            compare(tl.updateTicks, 0)
            wait(1500)
            compare(answers.count, before)
        }

        // The client runs one call at a time: back cancels only the
        // timeline's own request, not one another screen has on its way.
        function test_back_leaves_other_requests_alone() {
            openAndWait([[-600, -100]])
            verify(!tl.waitingForIntervals)
            player_test.addCloudFault("/api/users/me/cameras/" + glitem.cameraData.id + "/interval", 0, "", 700)
            var before = answers.count
            cloud_api_manager.callMethod(CloudApiManager.M_GET_INTERVAL_LIST, { "camID": glitem.cameraData.id })
            main.backClicked()
            tryVerify(function () { return answers.count > before }, 20000)
            compare(answers.signalArguments[before][0], CloudApiManager.M_GET_INTERVAL_LIST)
        }

        function test_zoom_pages_and_labels() {
            openAndWait([[-7200, -100]])
            main.messageShower.source = ""
            var zoom = glitem.buttonInterval
            verify(zoom.visible)
            mouseClick(zoom)
            verify(zoom.intervalListOpened)
            // The list opens above the button: "15m" is the fifth of six rows.
            mouseClick(zoom, zoom.width / 2, -4 - 6 * 30 + 4 * 30 + 15)
            verify(!zoom.intervalListOpened)
            compare(zoom.currentIntarvalName, "15m")
            compare(tl.intervalName, "15m")
            compare(tl.pages, 8)
            compare(tl.slider.width, 8 * tl.flickable.width)
            compare(tl.slider.from, now - 7200)
            compare(tl.slider.to, now)
            // The spacer to the first full 5 minutes, then one label every 300 s.
            compare(tl.labelSpacer, (now % 300) === 0 ? 300 : now % 300)
            compare(tl.labelEvery, 300)
            // Every tick back to the oldest record.
            compare(tl.labelCount, Math.ceil((7200 - tl.labelSpacer) / 300))
            compare(tl.labelTime(tl.labelCount - 1) - tl.differentTime > now - 7200, true)
            compare(tl.labelTime(tl.labelCount) - tl.differentTime > now - 7200, false)
            // The handle at the end lies beyond the first page: scrolled to it.
            glitem.updateSliderPosition()
            verify(tl.flickable.contentX > 0)
            // Scrolling shows the day in sight at once 20 px above the bar,
            // which then rises to 50 px as it fades out.
            var day = tl.dayLabel
            var barTop = tl.bar.mapToItem(tl, 0, 0).y
            compare(day.opacity, 1)
            compare(day.y + day.height, barTop - 20)
            tryCompare(day, "opacity", 0, 10000)
            compare(day.y + day.height, barTop - 50)
            zoom.select(0)
            compare(tl.pages, 7200 / 21600)
            compare(tl.slider.width, tl.flickable.width)
            compare(tl.slider.from, now - 21600)
            // Disabling the button closes its list.
            zoom.intervalListOpened = true
            zoom.enabled = false
            verify(!zoom.intervalListOpened)
            zoom.enabled = true
        }

        function test_camera_clock_on_labels_and_date_panel() {
            // India has no daylight saving: +05:30 all year. Camera ids are
            // unsigned 32-bit.
            var id = openAndWait([[-3600, -100]], { timezone: "Asia/Kolkata", cameraList: true, id: 4000000001 })
            compare(tl.cameraId, 4000000001)
            compare(player_test.cloudRequests("/api/users/me/cameras/"), ["GET /api/users/me/cameras/4000000001/interval"])
            glitem.blackScreen.visible = false
            glitem.buttonInterval.select(5)
            // 23:13:20 UTC is 04:43:20 in India: labels every minute from 04:43.
            compare(tl.labelSpacer, 20)
            compare(tl.labelText(0), "04:43 AM")
            compare(tl.labelText(1), "04:42 AM")
            var panel = glitem.currentDatePanel
            compare(panel.currentSliderValue, now - 106)
            verify(/^04:41:(3\d|4\d) AM$/.test(panel.timeText), panel.timeText)
            compare(panel.dateText, "11/15")
            // The clock stops while the player is paused.
            glitem.hitPause(true)
            verify(panel.videoPaused)
            var stopped = panel.cameraValue
            wait(1200)
            compare(panel.cameraValue, stopped)
            glitem.hitPause(false)
            verify(!panel.videoPaused)
            tryVerify(function () { return panel.cameraValue > stopped }, 5000)
            // Nor does it count behind the black screen, or once the page
            // has left the recordings (it lives as long as the program).
            glitem.blackScreen.visible = true
            verify(!panel.clockTimer.running)
            glitem.blackScreen.visible = false
            verify(panel.clockTimer.running)
            glitem.state = "Video"
            verify(!panel.clockTimer.running)
            glitem.buttonInterval.select(0)
        }

        // A long history of short records: only the records in sight are
        // drawn (all of them at once stalled the window for seconds), and
        // they are the right ones wherever the timeline is scrolled.
        function test_many_records_draw_only_the_ones_in_sight() {
            openSecurity([[-600, -100]], { fault: function (path) { player_test.addCloudFault(path, 0, "", 700) } })
            var list = []
            for (var i = 5000; i >= 1; --i)
                list.push({ "start": now - i * 100, "end": now - i * 100 + 50 })
            cloud_api_manager.onMethodAnswered(CloudApiManager.M_GET_INTERVAL_LIST,
                { "result": CloudApiManager.M_SUCCESS, "server_datetime": now, "intervalList": list })
            var before = answers.count
            verify(tl.initialized)
            compare(tl.intervalModel.count, 2 * 5000)
            var flick = tl.flickable
            function checkSight(where) {
                var made = []
                for (var c = 0; c < tl.recordStrip.children.length; ++c) {
                    var item = tl.recordStrip.children[c]
                    if (item.width > 0)
                        made.push(item)
                }
                verify(made.length > 0 && made.length <= tl.secondsPerPage / 100 + 2, where + ": " + made.length + " records drawn")
                // Each drawn record overlaps the part in sight...
                for (var k = 0; k < made.length; ++k)
                    verify(made[k].x < flick.contentX + flick.width + 1 && made[k].x + made[k].width > flick.contentX - 1,
                           where + ": drawn at " + made[k].x + ".." + (made[k].x + made[k].width))
                // ... and those just outside it are not drawn.
                var pps = tl.pixelsPerSecond
                var first = tl.firstShownSegment
                var last = tl.lastShownSegment
                if (first > 0)
                    verify(tl.slider.width - (tl.segments[first - 1].back + tl.segments[first - 1].seconds) * pps
                           >= flick.contentX + flick.width - 1, where + ": a newer record in sight is missing")
                if (last + 1 < tl.segments.length)
                    verify(tl.slider.width - tl.segments[last + 1].back * pps <= flick.contentX + 1,
                           where + ": an older record in sight is missing")
                compare(made.length, last - first + 1)
            }
            checkSight("at the end")
            flick.contentX = (flick.contentWidth - flick.width) / 3
            checkSight("a third in")
            flick.contentX = 0
            checkSight("at the start")
            glitem.buttonInterval.select(5)
            flick.contentX = flick.contentWidth / 2
            checkSight("zoomed in")
            glitem.buttonInterval.select(0)
            // The held-back answer comes and changes nothing.
            tryVerify(function () { return answers.count > before }, 20000)
            compare(tl.segments.length, 5000)
        }

        function test_slider_release_plays_the_picked_time() {
            openAndWait([[-21000, -11000], [-10000, -40]])
            main.messageShower.source = ""
            var slider = tl.slider
            // The whole history fits one page of 6 hours.
            compare(slider.from, now - 21600)
            tl.flickable.contentX = 0
            var x = (now - 5000 - slider.from) / (slider.to - slider.from) * slider.width
            mousePress(slider, x, slider.height / 2)
            verify(slider.pressed)
            // The picked moment reads as it would in the C locale whatever
            // the system's language.
            compare(tl.pickedText, new Date((slider.value + tl.differentTime) * 1000).toLocaleString(Qt.locale("C"),
                                                                                                   "MM/dd hh:mm AP"))
            mouseRelease(slider, x, slider.height / 2)
            var picked = slider.value
            verify(Math.abs(picked - (now - 5000)) < 40, "picked " + (picked - now))
            compare(tl.videoUrlForPlayer, address(now - picked))
            compare(tl.currentSliderValue, picked)
            // Pause keeps the moment; resuming plays from it.
            tl.pause()
            var held = tl.currentValue
            wait(1200)
            compare(tl.currentValue, held)
            tl.unpause()
            compare(tl.videoUrlForPlayer, address(now - held))
            // ... and counts on from there.
            tryVerify(function () { return tl.currentValue > held }, 5000)
            // A press in the gap lands on the start of the next record.
            x = (now - 10500 - slider.from) / (slider.to - slider.from) * slider.width
            mouseClick(slider, x, slider.height / 2)
            compare(slider.value, now - 10000)
            compare(tl.videoUrlForPlayer, address(10000))
        }

        function test_shared_camera_hides_timeline() {
            openAndWait([[-600, -100]])
            verify(tl.visible)
            glitem.sharedData = { "is_shared": true }
            verify(!tl.visible)
            verify(!glitem.buttonInterval.visible)
            glitem.blackScreen.visible = false
            verify(glitem.currentDatePanel.visible)
            glitem.blackScreen.visible = true
            verify(!glitem.currentDatePanel.visible)
            glitem.blackScreen.visible = false
        }

        // ---- position slider of recorded videos ----

        function showVideoTimeLine() {
            glitem.state = "Video"
            glitem.enabled = true
            glitem.playing = true
            glitem.blackScreen.visible = false
            verify(glitem.videoTimeLine.visible)
            return glitem.videoTimeLine
        }

        function test_video_texts_arithmetic() {
            var video = glitem.videoTimeLine
            video.maximumSliderValue = 90
            video.showTimes(30)
            compare(video.elapsedText, "00:00:30")
            compare(video.remainingText, "-00:01:00")
            video.reset()
            compare(video.elapsedText, "00:00:00")
            compare(video.remainingText, "-00:00:00")
            compare(video.currentSliderValue, 0)
        }

        function test_video_end_of_stream() {
            var video = glitem.videoTimeLine
            glitem.state = "Video"
            video.maximumSliderValue = 90
            video.currentSliderValue = 30
            video.updateTimer.start()
            glitem.streamEOF()
            verify(!video.updateTimer.running)
            compare(video.currentSliderValue, 90)
            compare(video.elapsedText, "00:01:30")
            compare(video.remainingText, "00:00:00")
            // Not for a photo.
            video.reset()
            glitem.state = "Snapshot"
            glitem.streamEOF()
            compare(video.remainingText, "-00:00:00")
        }

        function test_crop_handles() {
            var video = showVideoTimeLine()
            video.maximumSliderValue = 90
            video.showCropSlider()
            var crop = video.cropSlider
            verify(crop.visible)
            var w = crop.width
            verify(w > 100)
            // Both handles at the ends span the whole recording.
            compare(video.getStartTime(), 0)
            compare(video.getEndTime(), 90)
            // Dragging the left handle past the right stops one handle short.
            mouseDrag(crop.leftHandle, 7, 12, w + 50, 0)
            compare(crop.leftHandle.x, crop.rightHandle.x - 14)
            mouseDrag(crop.leftHandle, 7, 12, -2 * w, 0)
            compare(crop.leftHandle.x, 0)
            mouseDrag(crop.rightHandle, 7, 12, -w / 2, 0)
            var end = video.getEndTime()
            verify(end > 0 && end < 90)
            compare(crop.rangeText, glitem.getTimeAsText(0) + " - " + glitem.getTimeAsText(end))
            // A new page width (full screen and back) keeps the picked span,
            // and the text still tells what will be cut.
            mouseDrag(crop.leftHandle, 7, 12, w / 5, 0)
            var start = video.getStartTime()
            end = video.getEndTime()
            verify(start > 0, "start " + start)
            var pageWidth = glitem.width
            glitem.width = pageWidth + 600
            verify(crop.width > w + 500)
            // Within a pixel's worth of time.
            verify(Math.abs(video.getStartTime() - start) < 90 / w, video.getStartTime() + " vs " + start)
            verify(Math.abs(video.getEndTime() - end) < 90 / w, video.getEndTime() + " vs " + end)
            compare(crop.rangeText, glitem.getTimeAsText(video.getStartTime()) + " - " + glitem.getTimeAsText(video.getEndTime()))
            glitem.width = pageWidth
            compare(crop.width, w)
            verify(Math.abs(video.getStartTime() - start) < 90 / w)
            verify(Math.abs(video.getEndTime() - end) < 90 / w)
            // Handles at both ends stay at both ends.
            video.showCropSlider()
            glitem.width = pageWidth + 600
            compare(video.getStartTime(), 0)
            compare(video.getEndTime(), 90)
            glitem.width = pageWidth
            compare(video.getEndTime(), 90)
            // A new duration shows at once.
            video.maximumSliderValue = 180
            compare(crop.rangeText, glitem.getTimeAsText(0) + " - " + glitem.getTimeAsText(180))
            video.hideCropSlider()
            verify(!crop.visible)
        }

        // A real recording played to its end by the player item, with the
        // page's render loop standing in for the page.
        function test_video_played_to_its_end() {
            var video = showVideoTimeLine()
            var atEnd = null
            function captureEnd() {
                if (atEnd === null)
                    atEnd = { "elapsed": video.elapsedText, "remaining": video.remainingText,
                              "value": video.currentSliderValue, "maximum": video.maximumSliderValue,
                              "timer": video.updateTimer.running }
            }
            glitem.streamEOF.connect(captureEnd)
            var seen = []
            function sample() {
                if (video.currentSliderValue > 0 && video.maximumSliderValue > 0)
                    seen.push({ "elapsed": video.elapsedText, "remaining": video.remainingText,
                                "value": video.currentSliderValue, "maximum": video.maximumSliderValue })
            }
            video.updateTimer.triggered.connect(sample)
            // Where the handle stood at each pass the player asked for while
            // it followed the pictures, beside the slider (which the ticks
            // move to the player's time) and the player's time then. Judged
            // pass by pass, a stall of the machine that skips pictures
            // changes how far the handle gets, not where it stands.
            var passes = []
            function atPass() {
                if (video.followsPictures)
                    passes.push({ "handle": video.handlePosition, "slider": video.slider.visualPosition,
                                  "time": glitem.getCurrentTime(), "duration": video.maximumSliderValue })
            }
            glitem.news.passAsked.connect(atPass)
            video.reset()
            glitem.setCameraName("dfisheye.ts", true)
            glitem.setUrl(player_test.mediaDir + "/dfisheye.ts")
            glitem.restartRender()
            glitem.onVideoShow(true)
            // This file brings no lens profile (the item never reports
            // videoStarted): the timeline follows it from its first picture.
            renderLoop.start()
            tryVerify(function () { return atEnd !== null }, 30000, "the recording reached its end")
            renderLoop.stop()
            glitem.stopRender()
            video.updateTimer.triggered.disconnect(sample)
            glitem.news.passAsked.disconnect(atPass)
            glitem.streamEOF.disconnect(captureEnd)
            verify(seen.length > 0, "the timeline followed the playback")
            // In each pass the handle takes the slider's place, which is never
            // ahead of the picture the player shows; and the pictures moved it.
            var moved = 0
            for (var p = 0; p < passes.length; ++p) {
                var pass = passes[p]
                var where = "pass " + p + " of " + passes.length + ": " + JSON.stringify(pass)
                compare(pass.handle, pass.slider, where)
                verify(pass.handle * pass.duration <= pass.time + 0.001, where)
                if (p > 0 && pass.handle > passes[p - 1].handle)
                    ++moved
            }
            verify(moved > 0, "the handle followed the pictures: " + JSON.stringify(passes))
            var mid = seen[Math.floor(seen.length / 2)]
            verify(mid.maximum > 2.9 && mid.maximum < 3.2, "duration " + mid.maximum)
            compare(mid.elapsed, glitem.getTimeAsText(mid.value))
            compare(mid.remaining, "-" + glitem.getTimeAsText(mid.maximum - mid.value))
            verify(!atEnd.timer)
            compare(atEnd.value, atEnd.maximum)
            compare(atEnd.elapsed, "00:00:03")
            compare(atEnd.remaining, "00:00:00")
        }

        function test_video_release_while_paused() {
            var video = showVideoTimeLine()
            var slider = video.slider
            video.maximumSliderValue = 90
            video.reset()
            glitem.restartRender()
            glitem.hitPause(true)
            verify(glitem.isPaused())
            verify(!glitem.isRenderStopped())
            // Only the slider and the texts move; the page seeks on resume.
            mouseClick(slider, slider.width / 2, slider.height / 2)
            var v = video.currentSliderValue
            verify(v > 30 && v < 60, "at " + v)
            compare(video.elapsedText, glitem.getTimeAsText(v))
            compare(video.remainingText, "-" + glitem.getTimeAsText(90 - v))
            verify(!glitem.blackScreen.visible)
            // With rendering stopped the player reopens there behind the black screen.
            glitem.stopRender()
            mouseClick(slider, slider.width / 4, slider.height / 2)
            verify(video.currentSliderValue < v)
            verify(glitem.blackScreen.visible)
            glitem.blackScreen.visible = false
            glitem.hitPause(false)
        }
    }
}
