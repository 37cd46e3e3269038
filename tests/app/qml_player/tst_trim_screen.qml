import QtQuick 2.15
import QtTest 1.15
import CppImport 1.0

// Trimming a recording on the real page around the real player item: the
// crop button's two presses, the span they allow and the picture shown
// while the trim screen is open. Recordings are made by ffmpeg.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    property var g: main ? main.glitem1 : null

    SignalSpy { id: eofSpy; target: g; signalName: "streamEOF" }

    TestCase {
        id: t
        name: "TrimScreen"
        when: windowShown
        property var component: Qt.createComponent("qrc:/qml/main.qml")
        property string dir: player_test.tempPath + "/trim"

        // A two-lens recording of `seconds` at 10 pictures a second, a key
        // frame every second, with sound.
        function makeRecording(name, seconds) {
            var path = dir + "/" + name
            if (player_test.exists(path))
                return path
            var source = dir + "/source.ts"
            if (!player_test.exists(source))
                verify(player_test.copyFile(player_test.mediaDir + "/dfisheye.ts", source))
            // The camera's three seconds over and over, timed without gaps.
            player_test.run("ffmpeg", ["-v", "error", "-y", "-i", source, "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=48000", "-filter_complex",
                                       "[0:v]loop=loop=-1:size=90:start=0,setpts=N/30/TB,fps=10[v]", "-map", "[v]",
                                       "-map", "1:a", "-t", String(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                       "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", path])
            verify(player_test.exists(path), path)
            return path
        }
        function control(name) {
            var found = findChild(g, name)
            verify(found, "no control " + name)
            return found
        }
        function settleRows(item) {
            for (var p = item.parent; p; p = p.parent)
                if (isPolishScheduled(p))
                    waitForItemPolished(p)
        }
        function click(name) {
            var c = control(name)
            verify(c.visible, name + " is hidden")
            settleRows(c)
            mouseClick(c)
        }
        function shownMessage() {
            var item = main.messageShower.item
            return item ? item.message : ""
        }
        function trimScreenOpen() {
            return String(main.loaderSettingsScreen.source).indexOf("CropVideoScreen.qml") >= 0
        }
        // How many of 40 points of the grabbed page, left and right of the
        // trim screen's panel and above the bar, are not black.
        function litPoints(image) {
            var lit = 0
            for (var i = 0; i < 8; ++i) {
                for (var j = 0; j < 5; ++j) {
                    var side = i < 4 ? 0.08 + 0.06 * i : 0.74 + 0.06 * (i - 4)
                    var x = Math.round(image.width * side)
                    var y = Math.round(image.height * (0.2 + 0.5 * j / 4))
                    if (image.red(x, y) + image.green(x, y) + image.blue(x, y) > 40)
                        ++lit
                }
            }
            return lit
        }
        function open(path) {
            g.videoUrl = path
            g.currentVideoName = path.substring(path.lastIndexOf("/") + 1)
            g.state = "Video"
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            tryVerify(function () { return g.playing && !g.blackScreen.visible }, 30000, "the recording shows")
            // The timeline takes this recording's duration (not the one before's).
            tryVerify(function () {
                var duration = g.getCurrentDuration()
                return duration > 0 && g.videoTimeLine.maximumSliderValue === duration
            }, 20000, "its duration is known")
        }

        function init() {
            compare(component.status, Component.Ready, component.errorString())
            main = component.createObject(testRoot)
            verify(main)
            g.x = 110
            g.y = 56
            g.width = 980
            g.height = 578
            eofSpy.clear()
            player_test.takeQmlWarnings()
        }
        function cleanup() {
            main.loaderSettingsScreen.source = ""
            if (g && g.state !== "Closed")
                g.closePage(true)
            main.destroy()
            main = null
            wait(0)
        }

        // While the trim screen is open the page shows the picture at the
        // cut's start, paused there: from the middle of the playback and
        // from a recording that played to its end.
        function test_the_trim_screen_shows_the_cut_start_data() {
            return [ { tag: "while playing", toEnd: false }, { tag: "after the end", toEnd: true } ]
        }
        function test_the_trim_screen_shows_the_cut_start(data) {
            open(makeRecording("twelve.ts", 12))
            if (data.toEnd)
                tryVerify(function () { return eofSpy.count > 0 }, 40000, "the recording played to its end")
            click("cropButton")
            var timeLine = g.videoTimeLine
            var crop = timeLine.cropSlider
            verify(crop.visible)
            // The cut starts at 4 s of 12.
            crop.leftHandle.x = crop.width / 3
            var start = timeLine.getStartTime()
            verify(start > 3 && start < 5, "start " + start)
            click("cropButton")
            compare(shownMessage(), "")
            verify(trimScreenOpen(), "the trim screen opens")
            tryVerify(function () { return g.isPaused() }, 20000, "paused")
            tryVerify(function () { return Math.abs(g.getCurrentTime() - start) < 0.6 }, 20000,
                      "at the cut's start " + start + ", not " + g.getCurrentTime())
            tryVerify(function () { return !g.blackScreen.visible }, 20000, "the picture shows")
            var lit = 0
            tryVerify(function () { lit = litPoints(grabImage(g)); return lit >= 30 }, 20000,
                      "a picture, not black: " + lit + " of 40 points lit")
            console.log("trim screen " + data.tag + ": cut at " + start + " s, shown " + g.getCurrentTime() + " s, "
                        + lit + " of 40 points lit")
            compare(timeLine.currentSliderValue, start)
            // It stays there, paused, while the name is asked for.
            wait(300)
            verify(g.isPaused())
            verify(Math.abs(g.getCurrentTime() - start) < 0.6, "still at " + g.getCurrentTime())
            verify(litPoints(grabImage(g)) >= 30)
        }

        // A recording of just the minimum length can be trimmed whole; a
        // shorter one is said to be too short, a short span of a longer one
        // gets the minimum.
        function test_the_minimum_length() {
            open(makeRecording("seven.ts", 7))
            var duration = g.videoTimeLine.maximumSliderValue
            verify(duration >= 7 && duration < 7.2, "duration " + duration)
            click("cropButton")
            var timeLine = g.videoTimeLine
            compare(timeLine.getStartTime(), 0)
            compare(timeLine.getEndTime(), duration)
            click("cropButton")
            compare(shownMessage(), "")
            verify(trimScreenOpen(), "the whole recording is trimmed")
            compare(main.loaderSettingsScreen.item.startTime, 0)
            compare(main.loaderSettingsScreen.item.endTime, duration)
            main.loaderSettingsScreen.source = ""
            g.closePage(true)

            open(makeRecording("five.ts", 5))
            click("cropButton")
            click("cropButton")
            compare(shownMessage(), "This recording is shorter than 7 seconds and cannot be trimmed.")
            verify(!trimScreenOpen())
            main.messageShower.source = ""
            g.closePage(true)

            open(makeRecording("twelve.ts", 12))
            click("cropButton")
            var crop = timeLine.cropSlider
            crop.leftHandle.x = crop.width / 2
            click("cropButton")
            compare(shownMessage(), "You can crop minimum 7 seconds")
            verify(!trimScreenOpen())
        }

        // A page that closes while its trim screen cuts leaves the cut to
        // end: the piece is written and the user told where, whichever road
        // closed the page (its own close, or the player giving the file up).
        function test_a_cut_outlives_its_page_data() {
            return [ { tag: "page closed", road: "close" }, { tag: "file given up", road: "drop" } ]
        }
        function test_a_cut_outlives_its_page(data) {
            var login = player_test.accountLogin()
            var folder = login === "" ? player_test.videoFolder : player_test.videoFolder + "/" + login
            var input = folder + "/cut-" + data.road + ".ts"
            verify(player_test.copyFile(makeRecording("twelve.ts", 12), input))
            open(input)
            click("cropButton")
            click("cropButton")
            verify(trimScreenOpen(), "the trim screen opens")
            var dialog = main.loaderSettingsScreen.item
            findChild(dialog, "nameField").text = "piece-" + data.road
            mouseClick(findChild(dialog, "applyButton"))
            verify(dialog.cutting, "the cut runs")
            if (data.road === "close")
                g.closePage(false)
            else
                g.dropPage(qsTr("This file cannot be played: it is not a video this program can open, or it is damaged."))
            compare(g.state, "Closed")
            verify(trimScreenOpen(), "the trim screen stays while its cut runs")
            var piece = folder + "/piece-" + data.road + ".ts"
            var notice = "The trimmed video is ready: piece-" + data.road + ".ts"
            tryVerify(function () { return shownMessage().indexOf(notice) === 0 }, 30000,
                      "the user is told: " + shownMessage())
            verify(player_test.fileSize(piece) > 0, piece)
            verify(!trimScreenOpen(), "the trim screen closes with its cut")
            compare(main.screenIndicator.message, "")
        }
    }
}
