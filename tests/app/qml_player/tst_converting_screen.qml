import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import CppImport 1.0
import "CameraRecording.js" as CameraRecording

// The converting screen, the stitch sliders and the address form in the
// real root window, driving the real player item.
Item {
    id: testRoot
    width: 1200
    height: 800

    property var main: null

    // Drives the item's passes as the player page's render timer does.
    Timer {
        id: renderDriver
        interval: 10
        repeat: true
        onTriggered: {
            if (!main || !main.glitem1)
                return
            if (!main.glitem1.initialized)
                main.glitem1.initialize()
            if (!main.glitem1.isRenderStopped())
                main.glitem1.renderInMyContext()
        }
    }

    // Clicks Convert on `screen` once its interval has passed.
    Timer {
        id: clickTimer
        property var screen: null
        onTriggered: {
            if (screen && screen.convertButton.enabled)
                screen.convertButton.clicked()
        }
    }

    SignalSpy {
        id: galleryLists
        target: gallery_manager
        signalName: "galleryListRecieved"
    }

    TestCase {
        name: "ConvertingScreen"
        when: windowShown
        property var component: Qt.createComponent("qrc:/qml/main.qml")

        function init() {
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            main = component.createObject(testRoot, { "width": testRoot.width, "height": testRoot.height })
            verify(main)
        }
        function cleanup() {
            main.loaderSettingsScreen.source = ""
            main.loaderPlayerScreen.source = ""
            main.messageShower.source = ""
            main.destroy()
            main = null
            wait(0)
        }

        // A two-lens recording of one second, at `path`.
        function makeRecording(path) {
            verify(player_test.copyFile(player_test.mediaDir + "/dfisheye.ts", path + ".src.ts"))
            player_test.run("ffmpeg", ["-v", "error", "-y", "-i", path + ".src.ts", "-t", "1", "-c", "copy", path])
            verify(player_test.exists(path), path)
        }
        // A camera recording with its lens profile in the stream and sound
        // (CameraRecording.make), at `path`.
        function makeCameraRecording(path, fps, seconds, soundDelay) {
            verify(CameraRecording.make(player_test, path, fps, seconds, soundDelay), path)
        }
        // Keys go to the focused item of the active window only; the other
        // tests' windows on the same X server take the activation as they
        // appear, so it is taken back before each key.
        function typeInto(field, keys) {
            for (var i = 0; i < keys.length; ++i) {
                if (!field.activeFocus) {
                    testRoot.Window.window.requestActivate()
                    field.forceActiveFocus()
                    tryVerify(function () { return field.activeFocus }, 10000, "the field has the keyboard")
                }
                keyClick(keys[i])
            }
        }
        function openScreen(path, name) {
            main.loaderSettingsScreen.setSource("qrc:/qml/ShareVideo/ConvertingProgressScreen.qml",
                                                { "pathToVideo": path, "fileName": name })
            var screen = main.loaderSettingsScreen.item
            verify(screen)
            return screen
        }
        // How many of 40 points in the middle of a grabbed picture (inside
        // the framing rectangle) are not black.
        function litPoints(image) {
            var lit = 0
            for (var i = 0; i < 8; ++i) {
                for (var j = 0; j < 5; ++j) {
                    var x = Math.round(image.width * (0.35 + 0.3 * i / 7))
                    var y = Math.round(image.height * (0.35 + 0.3 * j / 4))
                    if (image.red(x, y) + image.green(x, y) + image.blue(x, y) > 40)
                        ++lit
                }
            }
            return lit
        }
        // Whether the player page opens files yet (it enables the item when
        // it opens one).
        function pageOpensFiles() {
            return main.glitem1.enabled
        }

        function test_name_rules() {
            var dir = player_test.tempPath + "/names"
            makeRecording(dir + "/b.ts")
            var screen = openScreen(dir + "/b.ts", "b.ts")
            compare(screen.fileNameField.text, "b")
            compare(screen.state === "loading" || screen.state === "preparing", true)
            if (screen.state === "loading")
                verify(!screen.convertButton.enabled, "no Convert before the first frame")
            screen.state = "preparing"
            verify(screen.directMask.visible)
            verify(screen.convertButton.enabled)
            verify(screen.keepOriginal.enabled && screen.thirtyFps.enabled && screen.useAccelerometer.enabled)
            // The frame: 60 % of the video's height, 16:9, centred.
            var frame = screen.directMask.frame
            verify(Math.abs(frame.height - 0.6 * screen.videoArea.height) <= 1)
            verify(Math.abs(frame.width - frame.height * 16 / 9) <= 1)
            verify(Math.abs(frame.x * 2 + frame.width - screen.videoArea.width) <= 1)
            var cases = [
                { "name": "", "ok": false },
                { "name": ".x", "ok": false },
                { "name": "clip", "ok": true },
                { "name": "clip.v2", "ok": true },
                { "name": "a<b", "ok": false }, { "name": "a>b", "ok": false },
                { "name": "a'b", "ok": false }, { "name": "a\\b", "ok": false },
                { "name": "a\"b", "ok": false }, { "name": "a/b", "ok": false },
                { "name": "a`b", "ok": false }, { "name": "a%b", "ok": false },
                { "name": "a&b", "ok": false }, { "name": "a|b", "ok": false }
            ]
            for (var i = 0; i < cases.length; ++i) {
                screen.fileNameField.text = cases[i].name
                compare(screen.convertButton.enabled, cases[i].ok, JSON.stringify(cases[i].name))
            }
            // Typed characters of the set never reach the field.
            screen.fileNameField.text = ""
            typeInto(screen.fileNameField, ["a", "<", "|", "b"])
            compare(screen.fileNameField.text, "ab")
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_output_next_to_the_recording_data() {
            var t = player_test.tempPath
            return [
                { "tag": "plain", "path": t + "/a/b.ts", "file": "b.ts", "name": "clip", "out": t + "/a/clip.mp4" },
                { "tag": "folder named as the file", "path": t + "/b.ts/b.ts", "file": "b.ts", "name": "c",
                  "out": t + "/b.ts/c.mp4" },
                { "tag": "name inside a folder name", "path": t + "/xb.tsx/b.ts", "file": "b.ts", "name": "c",
                  "out": t + "/xb.tsx/c.mp4" },
                { "tag": ".ts inside the name", "path": t + "/a/my.tsunami.ts", "file": "my.tsunami.ts", "name": "c",
                  "out": t + "/a/c.mp4" }
            ]
        }
        function test_output_next_to_the_recording(data) {
            var screen = openScreen(data.path, data.file)
            compare(screen.outputPathFor(data.name), data.out)
            compare(screen.fileNameField.text, data.file.slice(0, -3))
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_progress_percent() {
            var screen = openScreen(player_test.tempPath + "/p/none.ts", "none.ts")
            var cases = [[-1, 0], [-0.2, 0], [0, 0], [0.457, 45], [1, 100], [1.3, 100], [NaN, 0]]
            for (var i = 0; i < cases.length; ++i)
                compare(screen.percentOf(cases[i][0]), cases[i][1], "fraction " + cases[i][0])
            compare(player_test.takeQmlWarnings(), [])
        }

        // Convert hands the encoder the frame rate and starts the player's
        // conversion; Stop ends it without a movie and closes the screen.
        function test_convert_then_stop() {
            var dir = player_test.tempPath + "/stop"
            makeRecording(dir + "/rec.ts")
            player_test.setGenerateThirtyFps(false)
            var screen = openScreen(dir + "/rec.ts", "rec.ts")
            screen.state = "preparing"
            screen.thirtyFps.clicked()
            verify(screen.thirtyFps.checked && !screen.twentyFps.checked)
            screen.keepOriginal.checked = true
            screen.fileNameField.text = "out"
            var lists = galleryLists.count
            mouseClick(screen.convertButton)
            compare(screen.state, "converting")
            compare(main.glitem1.state, "Encoding")
            verify(player_test.generateThirtyFps())
            verify(!screen.convertButton.visible && screen.stopButton.visible)
            verify(!screen.fileNameField.visible && !screen.directMask.visible)
            verify(!screen.keepOriginal.enabled && !screen.thirtyFps.enabled && !screen.useAccelerometer.enabled)
            compare(screen.label.y, 27)
            tryCompare(screen.label, "text", "0%", 5000)
            mouseClick(screen.stopButton)
            compare(main.loaderSettingsScreen.source, "")
            compare(main.glitem1.state, "Closed")
            compare(main.screenIndicator.message, "")
            tryVerify(function () { return galleryLists.count > lists }, 10000)
            verify(!player_test.exists(dir + "/out.mp4"))
            verify(player_test.exists(dir + "/rec.ts"))
            compare(player_test.takeQmlWarnings(), [])
        }

        // Whether any listing the gallery gave since `from` (an index of
        // galleryLists) has a tile of `path`.
        function listedSince(from, path) {
            for (var i = from; i < galleryLists.count; ++i) {
                var list = galleryLists.signalArguments[i][0]
                for (var j = 0; j < list.length; ++j)
                    if (String(list[j].pathToFile).replace(/\/+/g, "/") === path.replace(/\/+/g, "/"))
                        return true
            }
            return false
        }

        // A conversion of the account's gallery stopped once its movie is
        // being written: no listing ever shows a tile of the movie, not while
        // it is written, not right after the stop (its file is deleted in
        // the background), not later. The recording stays listed.
        function test_stopped_conversion_leaves_no_tile() {
            var login = player_test.accountLogin()
            var folder = login === "" ? player_test.videoFolder : player_test.videoFolder + "/" + login
            makeCameraRecording(folder + "/walk.ts", 10, 20)
            var movie = folder + "/walk 360.mp4"
            var screen = openScreen(folder + "/walk.ts", "walk.ts")
            if (!pageOpensFiles())
                skip("the player page does not open files")
            tryCompare(screen, "state", "preparing", 60000)
            screen.fileNameField.text = "walk 360"
            var from = galleryLists.count
            mouseClick(screen.convertButton)
            compare(screen.state, "converting")
            tryVerify(function () { return player_test.fileSize(movie) > 0 }, 120000, "the movie is being written")
            // The gallery lists meanwhile (a copy ending, a deletion).
            var before = galleryLists.count
            gallery_manager.getList()
            tryVerify(function () { return galleryLists.count > before }, 10000)
            verify(listedSince(before, folder + "/walk.ts"), "the recording is listed")
            verify(!listedSince(from, movie), "a tile of the movie being written")

            mouseClick(screen.stopButton)
            compare(main.loaderSettingsScreen.source, "")
            tryVerify(function () { return galleryLists.count > before + 1 }, 10000)
            tryVerify(function () { return !player_test.exists(movie) }, 30000, "the unfinished movie goes")
            before = galleryLists.count
            gallery_manager.getList()
            tryVerify(function () { return galleryLists.count > before }, 10000)
            verify(!listedSince(from, movie), "a tile of the stopped movie")
            verify(listedSince(before, folder + "/walk.ts"))

            // A file of that name made later is listed as any other.
            verify(player_test.copyFile(folder + "/walk.ts", movie))
            before = galleryLists.count
            gallery_manager.getList()
            tryVerify(function () { return galleryLists.count > before }, 10000)
            verify(listedSince(before, movie), "a later file of the name is listed")
            compare(player_test.takeQmlWarnings(), [])
        }

        // The screen taken away mid-conversion (its loader emptied from
        // elsewhere) still ends the conversion: no half movie, player closed.
        function test_screen_going_mid_conversion() {
            var dir = player_test.tempPath + "/gone"
            makeRecording(dir + "/rec.ts")
            var screen = openScreen(dir + "/rec.ts", "rec.ts")
            screen.state = "preparing"
            screen.fileNameField.text = "half"
            mouseClick(screen.convertButton)
            compare(screen.state, "converting")
            main.loaderSettingsScreen.source = ""
            compare(main.glitem1.state, "Closed")
            wait(200)
            verify(!player_test.exists(dir + "/half.mp4"))
            compare(player_test.takeQmlWarnings(), [])
        }

        // Taken away before converting, the screen hands the player back
        // closed: nothing plays on behind the next screen.
        function test_screen_going_before_converting() {
            var dir = player_test.tempPath + "/gone-early"
            makeRecording(dir + "/rec.ts")
            openScreen(dir + "/rec.ts", "rec.ts")
            compare(main.glitem1.state, "PrepareConverting")
            main.loaderSettingsScreen.source = ""
            compare(main.glitem1.state, "Closed")
            verify(!main.glitem1.enabled)
            verify(!main.glitem1.updateFrameTimer.running)
            compare(player_test.takeQmlWarnings(), [])
        }

        // An existing movie of that name is not overwritten.
        function test_existing_output_refused() {
            var dir = player_test.tempPath + "/exists"
            makeRecording(dir + "/rec.ts")
            verify(player_test.copyFile(player_test.mediaDir + "/equirect.mp4", dir + "/taken.mp4"))
            var size = player_test.fileSize(dir + "/taken.mp4")
            var screen = openScreen(dir + "/rec.ts", "rec.ts")
            screen.state = "preparing"
            screen.fileNameField.text = "taken"
            mouseClick(screen.convertButton)
            compare(screen.state, "preparing")
            verify(main.messageShower.item)
            verify(main.messageShower.item.message.indexOf("taken.mp4") >= 0, main.messageShower.item.message)
            compare(player_test.fileSize(dir + "/taken.mp4"), size)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_encoding_error_closes_with_message() {
            var dir = player_test.tempPath + "/error"
            makeRecording(dir + "/rec.ts")
            var screen = openScreen(dir + "/rec.ts", "rec.ts")
            screen.state = "preparing"
            screen.fileNameField.text = "broken"
            var lists = galleryLists.count
            mouseClick(screen.convertButton)
            compare(screen.state, "converting")
            main.glitem1.encodingError("Cannot convert video. The storage is full.")
            compare(main.loaderSettingsScreen.source, "")
            compare(main.glitem1.state, "Closed")
            verify(!main.glitem1.updateFrameTimer.running)
            verify(main.messageShower.item)
            compare(main.messageShower.item.message, "Cannot convert video. The storage is full.")
            tryVerify(function () { return galleryLists.count > lists }, 10000)
            verify(!player_test.exists(dir + "/broken.mp4"))
            compare(player_test.takeQmlWarnings(), [])
        }

        // A recording that ends before anything reached the movie: finishing
        // it fails once the encoder has closed it (behind the end-of-video
        // handling, which returns at once), and the screen closes from there
        // with the player's message.
        function test_recording_ending_without_a_picture() {
            var dir = player_test.tempPath + "/empty"
            verify(player_test.writeFile(dir + "/rec.ts", "not a recording"))
            var screen = openScreen(dir + "/rec.ts", "rec.ts")
            screen.state = "preparing"
            screen.fileNameField.text = "nothing"
            // Left at 20 fps: the encoder is told so, whatever it was told before.
            player_test.setGenerateThirtyFps(true)
            mouseClick(screen.convertButton)
            compare(screen.state, "converting")
            verify(!player_test.generateThirtyFps())
            main.glitem1.videoFinished()
            tryCompare(main.loaderSettingsScreen, "source", "", 30000)
            compare(main.glitem1.state, "Closed")
            verify(main.messageShower.item)
            verify(main.messageShower.item.message !== "")
            verify(!player_test.exists(dir + "/nothing.mp4"))
            compare(player_test.takeQmlWarnings(), [])
        }

        // A finished conversion says where the movie went: its name and
        // folder, shown as written.
        function test_finished_conversion_says_where_the_movie_is() {
            var dir = player_test.tempPath + "/done"
            makeRecording(dir + "/rec.ts")
            var screen = openScreen(dir + "/rec.ts", "rec.ts")
            screen.state = "converting"
            main.glitem1.encodingCompited(dir + "/clip.mp4")
            compare(main.loaderSettingsScreen.source, "")
            verify(main.messageShower.item)
            compare(main.messageShower.item.message,
                    "The 360° video is ready: clip.mp4\nIt is saved in " + dir + " and shown in My Gallery.")
            main.messageShower.source = ""
            main.glitem1.stopVideo(false)
            compare(player_test.takeQmlWarnings(), [])
        }

        // A conversion that ended as its screen went tells its end late,
        // once its file has closed: by then the next screen may be
        // converting a recording of its own, and that news is not its own.
        // Neither a finished movie nor a failed one closes that screen or
        // stops its conversion; the finished movie is still listed.
        function test_late_news_of_an_ended_conversion_data() {
            return [{ "tag": "a finished movie", "written": true }, { "tag": "nothing written", "written": false }]
        }
        function test_late_news_of_an_ended_conversion(data) {
            var dir = player_test.tempPath + "/late-" + (data.written ? "movie" : "none")
            if (data.written)
                makeCameraRecording(dir + "/a.ts", 10, 10)
            else
                verify(player_test.writeFile(dir + "/a.ts", "not a recording"))
            makeCameraRecording(dir + "/b.ts", 10, 10)
            var told = []
            var note = function (what) { told.push(what) }
            var player = main.glitem1
            player.encodingCompited.connect(note)
            player.encodingError.connect(note)
            var first = openScreen(dir + "/a.ts", "a.ts")
            if (data.written) {
                if (!pageOpensFiles())
                    skip("the player page does not open files")
                tryCompare(first, "state", "preparing", 60000)
            } else {
                first.state = "preparing"
            }
            first.fileNameField.text = "a"
            mouseClick(first.convertButton)
            compare(first.state, "converting")
            if (data.written)
                tryVerify(function () { return player_test.fileSize(dir + "/a.mp4") > 100000 }, 120000,
                          "pictures reach the first movie")
            // Its end, and in the same turn its screen goes and the next
            // one converts: the encoder closes the first file behind them.
            player.videoFinished()
            main.loaderSettingsScreen.source = ""
            var second = openScreen(dir + "/b.ts", "b.ts")
            second.state = "preparing"
            second.fileNameField.text = "b"
            mouseClick(second.convertButton)
            compare(second.state, "converting")
            compare(told, [])
            tryVerify(function () { return told.length > 0 }, 60000, "the first conversion tells its end")
            if (data.written)
                compare(told[0], dir + "/a.mp4")
            verify(String(main.loaderSettingsScreen.source) !== "" && main.loaderSettingsScreen.item === second,
                   "the next screen stays")
            compare(second.state, "converting")
            compare(player.state, "Encoding")
            verify(!main.messageShower.item || main.messageShower.item.message === "",
                   main.messageShower.item ? main.messageShower.item.message : "")
            compare(player_test.exists(dir + "/a.mp4"), data.written)
            player.encodingCompited.disconnect(note)
            player.encodingError.disconnect(note)
            mouseClick(second.closeButton)
            compare(main.loaderSettingsScreen.source, "")
            tryVerify(function () { return !player_test.exists(dir + "/b.mp4") }, 60000, "the stopped movie goes")
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_close_before_first_frame() {
            var dir = player_test.tempPath + "/early"
            makeRecording(dir + "/rec.ts")
            var screen = openScreen(dir + "/rec.ts", "rec.ts")
            compare(main.glitem1.state, "PrepareConverting")
            compare(main.glitem1.videoUrl, dir + "/rec.ts")
            var opens = pageOpensFiles()
            mouseClick(screen.closeButton)
            compare(main.loaderSettingsScreen.source, "")
            if (opens)
                tryCompare(main.glitem1, "state", "Closed", 10000)
            wait(500)
            compare(player_test.filesUnder(dir).filter(function (f) { return f.endsWith(".mp4") }), [])
            compare(player_test.takeQmlWarnings(), [])
        }

        // The whole road with the real player and encoder: the recording
        // opens paused, Convert plays it through off screen, the screen
        // closes on completion and the movie is a 360 one.
        function test_real_conversion() {
            // The folder carries the recording's name: the movie still lands
            // beside the recording.
            var dir = player_test.tempPath + "/real/rec.ts"
            makeCameraRecording(dir + "/rec.ts")
            var lists = galleryLists.count
            var screen = openScreen(dir + "/rec.ts", "rec.ts")
            if (!pageOpensFiles())
                skip("the player page does not open files")
            tryCompare(screen, "state", "preparing", 60000)
            verify(screen.directMask.visible)

            // The first picture shows through the framing overlay, paused,
            // and a drag over it turns the view the movie will have.
            var player = main.glitem1
            verify(player.isPaused())
            tryVerify(function () { return litPoints(grabImage(player)) > 10 }, 20000, "the first picture shows")
            var settled = grabImage(player)
            tryVerify(function () {
                var next = grabImage(player)
                var same = next.equals(settled)
                settled = next
                return same
            }, 20000, "the paused picture settles")
            var area = screen.videoArea
            var x = Math.round(area.width / 2)
            var y = Math.round(area.height / 2)
            var before = player_test.viewState(player).phi
            mousePress(area, x, y)
            for (var step = 1; step <= 4; ++step)
                mouseMove(area, x + 40 * step, y, -1, Qt.LeftButton)
            mouseRelease(area, x + 160, y)
            tryVerify(function () { return !grabImage(player).equals(settled) }, 20000, "the drag turns the picture")
            verify(litPoints(grabImage(player)) > 10)
            verify(player.isPaused())
            var aimed = player_test.viewState(player).phi
            verify(Math.abs(aimed - before) > 0.05, "the view turned: " + before + " -> " + aimed)

            screen.fileNameField.text = "movie"
            // The recording has 10 pictures at 10 a second; the choice reaches
            // the encoder, which fills in pictures towards 30 a second.
            mouseClick(screen.thirtyFps.children[0])
            verify(screen.thirtyFps.checked)
            mouseClick(screen.convertButton)
            compare(screen.state, "converting")
            // The conversion looks where the drag aimed (the movie's
            // straight-ahead view is the view's, as the player's conversion
            // tests measure against ffmpeg).
            tryVerify(function () { return Math.abs(player_test.viewState(player).phi - aimed) < 0.01 }, 60000,
                      "the conversion starts from the aimed view")
            tryCompare(main.loaderSettingsScreen, "source", "", 300000)
            verify(player_test.exists(dir + "/movie.mp4"))
            var frames = parseInt(player_test.run("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0",
                                                              "-show_entries", "stream=nb_read_frames", "-of",
                                                              "default=nw=1:nk=1", dir + "/movie.mp4"]))
            verify(frames >= 15, "pictures in the movie: " + frames)
            verify(player_test.exists(dir + "/rec.ts"))
            compare(main.glitem1.state, "Closed")
            tryVerify(function () { return galleryLists.count > lists }, 10000)
            var tags = player_test.run("exiftool", ["-a", "-G1", dir + "/movie.mp4"])
            verify(/Spherical\s+: true/i.test(tags), tags)
            verify(/Projection Type\s+: equirectangular/i.test(tags), tags)
            compare(player_test.takeQmlWarnings(), [])
        }

        // Ticking "Use accelerometer data" off and on opens the first
        // picture again stood as the movie will be (as on a desk, or by the
        // camera's accelerometer), paused, aimed where the view looked;
        // Convert waits for it.
        function test_accelerometer_choice_frames_the_picture_again() {
            var dir = player_test.tempPath + "/choice"
            makeCameraRecording(dir + "/rec.ts")
            var screen = openScreen(dir + "/rec.ts", "rec.ts")
            if (!pageOpensFiles())
                skip("the player page does not open files")
            tryCompare(screen, "state", "preparing", 60000)
            var player = main.glitem1
            compare(player_test.playerSourceOrientation(player), 12)
            var painted = 0
            var count = function () { ++painted }
            player.firstPainted.connect(count)
            var cases = [{ "checked": false, "auto": false }, { "checked": true, "auto": true }]
            for (var i = 0; i < cases.length; ++i) {
                var aimed = player_test.viewState(player).phi
                var before = painted
                mouseClick(screen.useAccelerometer.children[0])
                compare(screen.useAccelerometer.checked, cases[i].checked)
                verify(!screen.convertButton.enabled, "no Convert before the picture shows again")
                tryCompare(screen, "state", "preparing", 60000)
                verify(painted > before, "the first picture was shown again")
                verify(screen.convertButton.enabled)
                verify(player.isPaused())
                compare(player_test.playerSourceOrientation(player) === 12, cases[i].auto)
                tryVerify(function () { return Math.abs(player_test.viewState(player).phi - aimed) < 0.01 }, 20000,
                          "the view stays aimed")
            }
            player.firstPainted.disconnect(count)
            mouseClick(screen.closeButton)
            compare(main.loaderSettingsScreen.source, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // Pictures and streams of a file, as ffprobe counts them.
        function probedFrames(file) {
            return parseInt(player_test.run("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0",
                                                        "-show_entries", "stream=nb_read_frames", "-of",
                                                        "default=nw=1:nk=1", file]))
        }
        function probedStreams(file) {
            return player_test.run("ffprobe", ["-v", "error", "-show_entries", "stream=codec_type", "-of",
                                               "csv=p=0", file]).trim().split(/\s+/)
        }

        // The screen's own road with no pause for thought: Convert comes
        // 0 to 100 ms after the first picture showed (the framing view
        // paused on it, its view remembered, the player stopped), ten times.
        // Each movie has the recording's sound and every one of its
        // pictures: none is lost to a framing picture, and the sound is not
        // decided on before the recording announced it (its first sound
        // packet comes behind several pictures). On the threaded render loop
        // a framing picture that opened the output left about half the
        // movies without sound and with 2 or 3 of their 10 pictures.
        function test_convert_right_after_the_first_picture() {
            var dir = player_test.tempPath + "/quick"
            // 10 pictures at 20 a second, the movie's own rate: the movie
            // has as many pictures as the recording.
            makeCameraRecording(dir + "/rec.ts", 20, 0.5, 0.3)
            var pictures = probedFrames(dir + "/rec.ts")
            compare(pictures, 10)
            var delays = [0, 0, 0, 10, 20, 30, 50, 70, 100, 0]
            var failures = []
            for (var run = 0; run < delays.length; ++run) {
                var screen = openScreen(dir + "/rec.ts", "rec.ts")
                if (!pageOpensFiles())
                    skip("the player page does not open files")
                screen.fileNameField.text = "movie" + run
                // Clicked from the first picture's own report on, as a
                // user's click can come. The report reaches the page while
                // the render thread goes on drawing the framing view (the
                // pause the page answers with reaches it only later): the
                // framing view is let go on here, so that Convert finds a
                // framing picture on its way through the planes, as on a
                // busy computer.
                clickTimer.interval = delays[run]
                clickTimer.screen = screen
                var started = function () {
                    if (screen.state === "preparing") {
                        main.glitem1.hitPause(false)
                        clickTimer.start()
                    }
                }
                screen.stateChanged.connect(started)
                tryCompare(screen, "state", "converting", 60000)
                screen.stateChanged.disconnect(started)
                tryCompare(main.loaderSettingsScreen, "source", "", 300000)
                var movie = dir + "/movie" + run + ".mp4"
                verify(player_test.exists(movie), movie)
                var streams = probedStreams(movie)
                var frames = probedFrames(movie)
                console.log("Convert " + delays[run] + " ms after the first picture: streams " + streams
                            + ", pictures " + frames + " of " + pictures)
                if (streams.indexOf("audio") < 0 || frames !== pictures)
                    failures.push(delays[run] + " ms: " + streams + ", " + frames + " pictures")
            }
            compare(failures, [], "movies without their sound or all their pictures")
            verify(player_test.exists(dir + "/rec.ts"))
            compare(player_test.takeQmlWarnings(), [])
        }

        // The framing overlay asks for a drag over the video: the presses
        // there go on to the player's gestures beneath. Outside the video,
        // and over it in the other states, the screen keeps them.
        function test_drag_over_the_video_reaches_the_player() {
            var screen = openScreen(player_test.tempPath + "/direct/none.ts", "none.ts")
            var area = screen.videoArea
            verify(area.width > 200 && area.height > 100)
            var cx = Math.round(area.width / 2)
            var cy = Math.round(area.height / 2)
            var cases = [
                { "state": "loading", "item": area, "reaches": false },
                { "state": "preparing", "item": screen, "x": 5, "y": screen.height - 5, "reaches": false },
                { "state": "preparing", "item": area, "reaches": true }
            ]
            for (var i = 0; i < cases.length; ++i) {
                var c = cases[i]
                screen.state = c.state
                main.touch1PrevX = -1
                main.touch1PrevY = -1
                var x = c.x !== undefined ? c.x : cx
                var y = c.y !== undefined ? c.y : cy
                mousePress(c.item, x, y)
                mouseMove(c.item, x + 30, y + 10, -1, Qt.LeftButton)
                mouseMove(c.item, x + 60, y + 20, -1, Qt.LeftButton)
                mouseRelease(c.item, x + 60, y + 20)
                var tag = c.state + (c.item === area ? " over the video" : " outside the video")
                if (c.reaches) {
                    // The player lies over the video area: the same point.
                    compare(main.touch1PrevX, x + 60, tag)
                    compare(main.touch1PrevY, y + 20, tag)
                } else {
                    compare(main.touch1PrevX, -1, tag)
                }
            }
            mouseClick(screen.closeButton)
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_stitch_sliders() {
            var player = main.glitem1
            var dynamic = player.dinamicstitchSlider
            compare(dynamic.currentSliderValue, 1)
            var values = [3, 0, 2]
            for (var i = 0; i < values.length; ++i) {
                dynamic.value = values[i]
                compare(dynamic.currentSliderValue, values[i])
                compare(player.stitchQuality, values[i])
            }
            var theta = player.thetastitchSlider
            compare(theta.value, 1)
            // Every value reaches the item's stitch-distance call (a call it
            // did not take would be a warning of the document).
            theta.value = 1.5
            theta.value = 9
            compare(theta.value, 2.5)
            theta.value = 0.1
            compare(theta.value, 0.5)
            compare(player_test.takeQmlWarnings(), [])
            player.state = "PlayingURL"
            player.enabled = true
            verify(dynamic.visible && theta.visible)
            verify(dynamic.width === 44 && theta.width === 44)
            player.state = "Closed"
            verify(!dynamic.visible && !theta.visible)
            player.enabled = false
            compare(player_test.takeQmlWarnings(), [])
        }

        // The theta slider changes what the item draws of a two-lens
        // picture (paused), and back at its start value the picture is the
        // first one again.
        function test_theta_slider_moves_the_seam() {
            var file = player_test.tempPath + "/theta/cam.ts"
            makeCameraRecording(file)
            var player = main.glitem1
            var painted = 0
            player.firstPainted.connect(function () { ++painted })
            // The address playback, where the slider is shown (the screens
            // beneath give way to the picture).
            player.state = "PlayingURL"
            player.enabled = true
            player.x = 0; player.y = 0; player.width = 640; player.height = 360
            player.setUrl(file)
            player.restartRender()
            player.onVideoShow(true)
            renderDriver.start()
            tryVerify(function () { return painted > 0 }, 30000, "first picture")
            player.updateBorders()
            player.hitPause(true)
            // Only the item's own picture is compared: the page's overlays
            // (the sliders' handles among them) go.
            for (var i = 0; i < player.children.length; ++i)
                player.children[i].visible = false
            // A picture decoded before the pause may still be drawn: the
            // picture compared is the one that stays.
            wait(500)
            var before = grabImage(player)
            tryVerify(function () {
                var next = grabImage(player)
                var same = next.equals(before)
                before = next
                return same
            }, 10000, "the paused picture settles")
            var theta = player.thetastitchSlider
            theta.value = 2.0
            tryVerify(function () { return !grabImage(player).equals(before) }, 10000,
                      "the picture changes with the stitch distance")
            theta.value = 1
            tryVerify(function () { return grabImage(player).equals(before) }, 10000, "back at the start")
            renderDriver.stop()
            player.stopRender()
            player.state = "Closed"
            player.enabled = false
            compare(player_test.takeQmlWarnings(), [])
        }

        function test_address_form_connects() {
            var file = player_test.tempPath + "/url/cam.ts"
            makeRecording(file)
            main.loaderSettingsScreen.source = "qrc:/qml/player/InputCameraUrlForm.qml"
            var form = main.loaderSettingsScreen.item
            verify(form)
            verify(/^tcp:\/\/(192\.168|10\.)[0-9.]+:2000$/.test(form.address), form.address)
            compare(form.orientationChooser.currentOrientation, ZDTypes.WALL_LENS_SIDES)
            var button = findChild(form, "connectButton")
            verify(button.enabled)
            form.address = ""
            verify(!button.enabled)
            form.address = "tcp://a|b:2000"
            verify(!button.enabled)
            form.address = file
            verify(button.enabled)
            var profile = form.profileText
            compare(profile, form.defaultProfile)
            // The shipped profile reads as the camera's two lenses.
            var parsed = player_test.parsedProfile(profile)
            compare(parsed.name, "Zelvo")
            compare(parsed.up, [0, -1, 0])
            compare(parsed.dynamic_stitch, false)
            compare(parsed.type, 1) // two lenses on semispheres
            var lenses = [[0.5, 0.49707, 0.468796], [0.499512, 0.483398, 0.478634]]
            for (var i = 0; i < 2; ++i) {
                var l = parsed.lenses[i]
                verify(l.relative, "lens " + i)
                fuzzyCompare(l.cx, lenses[i][0], 1e-5)
                fuzzyCompare(l.cy, lenses[i][1], 1e-5)
                fuzzyCompare(l.rad_x, lenses[i][2], 1e-5)
                fuzzyCompare(l.rad_y, lenses[i][2], 1e-5)
                fuzzyCompare(l.k1, -0.1, 1e-5)
                fuzzyCompare(l.k2, -0.1, 1e-5)
                fuzzyCompare(l.k3, -1.3, 1e-5)
            }
            var placement = parsed
            fuzzyCompare(placement.scale, 0.001, 1e-9)
            var expected = [[94.2118, 1.99909, -57.113, 0.000902245], [-83.6463, 1.9806, -124.239, 0.00108212]]
            for (i = 0; i < 2; ++i) {
                var p = placement.lenses[i]
                fuzzyCompare(p.radius, 10000, 1e-3)
                fuzzyCompare(p.shift_phi, expected[i][0], 1e-4)
                fuzzyCompare(p.shift_theta, expected[i][1], 1e-5)
                fuzzyCompare(p.convergence_phi, expected[i][2], 1e-4)
                fuzzyCompare(p.convergence_value, expected[i][3], 1e-8)
            }
            mouseClick(button)
            compare(player_test.defaultProfileOf(main.glitem1), profile)
            compare(player_test.orientationOf(main.glitem1), ZDTypes.WALL_LENS_SIDES)
            compare(main.glitem1.state, "PlayingURL")
            compare(main.glitem1.videoUrl, file)
            compare(main.loaderPlayerScreen.source, "qrc:/qml/PlayerScreen.qml")
            compare(main.loaderSettingsScreen.source, "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // Enter in the field connects too, with the orientation picked.
        function test_address_form_enter() {
            main.loaderSettingsScreen.source = "qrc:/qml/player/InputCameraUrlForm.qml"
            var form = main.loaderSettingsScreen.item
            var ceiling = findChild(form, "orientation" + ZDTypes.CEILING)
            verify(ceiling)
            mouseClick(ceiling.children[0])
            compare(form.orientationChooser.currentOrientation, ZDTypes.CEILING)
            form.address = "tcp://127.0.0.1:1"
            form.profileText = "<profile name=\"x\"/>"
            var field = findChild(form, "addressField")
            typeInto(field, [Qt.Key_Return])
            compare(player_test.orientationOf(main.glitem1), ZDTypes.CEILING)
            compare(player_test.defaultProfileOf(main.glitem1), "<profile name=\"x\"/>")
            compare(main.glitem1.videoUrl, "tcp://127.0.0.1:1")
            compare(main.glitem1.state, "PlayingURL")
            compare(player_test.takeQmlWarnings(), [])
        }
    }
}
