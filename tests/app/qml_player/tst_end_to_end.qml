import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15

// The road a user takes with a camera recording, by mouse and keyboard on
// the real controls of the real root window: the gallery opens it on the
// player page, it plays, seeks with the slider, pauses and resumes, goes full
// screen and back (a real window manager: the test runs on a private X server
// with openbox), leaves its screenshot as the gallery's preview, and converts
// from the tile's menu to a 360 MP4 that exiftool reads as spherical, which
// the movie's own tile then shares to both video platforms (the simulated
// one over HTTPS), where it arrives byte for byte, still spherical.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null

    // The window's passes, and the player page's 10 ms repaint requests.
    SignalSpy { id: passSpy; target: testRoot.Window.window; signalName: "frameSwapped" }
    SignalSpy { id: tickSpy; signalName: "triggered" }

    SignalSpy {
        id: lists
        target: gallery_manager
        signalName: "galleryListRecieved"
    }

    TestCase {
        id: road
        name: "EndToEnd"
        when: windowShown
        property var component: Qt.createComponent("qrc:/qml/main.qml")
        property var win: testRoot.Window.window

        // ---- the recording ----

        // The account's video folder, as the gallery lists it.
        function accountVideoFolder() {
            var login = player_test.accountLogin()
            return login === "" ? player_test.videoFolder : player_test.videoFolder + "/" + login
        }
        // A camera recording as the camera writes it (two lenses side by
        // side with their profile in the stream, and sound) of `seconds` at
        // 10 fps, at `path`.
        function makeCameraRecording(path, seconds) {
            var r90 = 480.0 * 90.0 / 95.0
            var radii = "rad_x=\"" + (r90 / 1920.0) + "\" rad_y=\"" + (r90 / 960.0) + "\""
            function lens(cx) {
                return "<semisphere><geometry units=\"relative\" cx=\"" + cx + "\" cy=\"0.5\" " + radii
                        + "/></semisphere>"
            }
            var profile = "<profile name=\"camera\" scale=\"0.001\"><camera type=\"pano\" phi=\"90\" theta=\"90\"/>"
                    + lens("0.25") + lens("0.75") + "</profile>"
            var work = player_test.tempPath + "/source"
            verify(player_test.writeFile(work + "/profile.xml", profile))
            var length = String(seconds)
            player_test.run("ffmpeg", ["-v", "error", "-y", "-stream_loop", "-1", "-i", player_test.mediaDir + "/dfisheye.mp4",
                                       "-t", length, "-r", "10", "-an", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0",
                                       "-g", "10", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb", "-f", "h264",
                                       work + "/plain.h264"])
            player_test.run(player_test.seiWriter(), [work + "/plain.h264", work + "/sei.h264", "--profile-number", "3",
                                                      "--profile-file", work + "/profile.xml", "--ts-step", "100000"])
            player_test.run("ffmpeg", ["-v", "error", "-y", "-framerate", "10", "-f", "h264", "-i", work + "/sei.h264",
                                       "-stream_loop", "-1", "-i", player_test.mediaDir + "/dfisheye.mp4", "-map", "0:v",
                                       "-map", "1:a", "-t", length, "-c:v", "copy", "-c:a", "aac", "-f", "mpegts",
                                       work + "/recording.ts"])
            verify(player_test.copyFile(work + "/recording.ts", path), path)
        }

        // ---- the gallery ----

        function gallery() {
            var page = main.stackViewRoot.currentItem
            verify(page && page.objectName === "GalleryScreen", "the gallery is the current page")
            return page
        }
        // The newest listing's element of a file, or null.
        function listed(name) {
            if (lists.count === 0)
                return null
            var list = lists.signalArguments[lists.count - 1][0]
            for (var i = 0; i < list.length; ++i)
                if (list[i].filename === name)
                    return list[i]
            return null
        }
        // The tile of a file, scrolled into view.
        function tile(name) {
            var page = gallery()
            var all = page.shownElements()
            var element = null
            for (var i = 0; i < all.length; ++i)
                if (all[i].filename === name)
                    element = all[i]
            verify(element, "the gallery shows " + name)
            verify(page.revealFile(element.pathToFile))
            wait(0)
            var made = page.tileOf(element.pathToFile)
            verify(made, "the tile of " + name + " is made")
            return made
        }

        // ---- sharing ----

        // Signs in through the row's "Connect to" button, the test playing
        // the browser.
        function signIn(row, tokenName) {
            var button = findChild(row, "connectButton")
            verify(button.visible && button.enabled, tokenName + ": the row offers a sign-in")
            mouseClick(button)
            tryVerify(function () { return social_network_manager.browserSignIn }, 10000, "the browser is asked")
            player_test.followSignIn()
            tryVerify(function () { return social_network_manager[tokenName] !== "" }, 30000, tokenName)
            tryVerify(function () { return !social_network_manager.loading }, 30000, "the sign-in settles")
        }
        function typeInto(field, text) {
            win.requestActivate()
            tryVerify(function () { return win.active }, 10000, "the window is active")
            mouseClick(field)
            verify(field.activeFocus, "the click gives the field the keyboard")
            for (var i = 0; i < text.length; ++i)
                keyClick(text.charAt(i))
            compare(field.text, text)
        }

        // ---- the player ----

        function control(name) {
            var found = findChild(main.glitem1, name)
            verify(found, "no control " + name)
            return found
        }
        function click(name) {
            var c = control(name)
            verify(c.visible && c.enabled, name + " can be pressed")
            // The bar's rows place their buttons at the next polish.
            if (isPolishScheduled(c.parent))
                waitForItemPolished(c.parent)
            mouseClick(c)
        }
        // A click on the slider's track where the handle's centre stands
        // for `fraction` of its length.
        function clickSliderAt(fraction) {
            var slider = main.glitem1.videoTimeLine.slider
            var handle = slider.handle ? slider.handle.width : 0
            var x = slider.leftPadding + handle / 2 + fraction * (slider.availableWidth - handle)
            mouseClick(slider, x, slider.height / 2)
        }

        // ---- the window ----

        function placedAt(x, y, w, h) {
            return win.x === x && win.y === y && win.width === w && win.height === h
        }
        function geometry() { return win.x + "," + win.y + " " + win.width + "x" + win.height }
        function waitPlaced(x, y, w, h, what) {
            tryVerify(function () { return win.visibility !== Window.FullScreen && placedAt(x, y, w, h) }, 15000,
                      what + ": " + geometry())
            // The window manager has the last word: it stays there.
            wait(300)
            verify(placedAt(x, y, w, h), what + " (settled): " + geometry())
        }
        function waitFullScreen(what) {
            tryVerify(function () {
                return win.visibility === Window.FullScreen && placedAt(0, 0, Screen.width, Screen.height)
            }, 15000, what + ": " + geometry())
            wait(300)
            verify(win.visibility === Window.FullScreen && placedAt(0, 0, Screen.width, Screen.height),
                   what + " (settled): " + geometry())
        }
        function doubleClickPlayer() {
            var player = main.glitem1
            mouseDoubleClickSequence(player, player.width / 2, player.height / 2)
        }

        function initTestCase() {
            compare(component.status, Component.Ready, component.errorString())
            verify(player_test.useWindowOf(testRoot))
        }
        function cleanup() {
            if (!main)
                return
            main.loaderSettingsScreen.source = ""
            main.loaderPlayerScreen.source = ""
            main.messageShower.source = ""
            main.glitem1.stopRender()
            main.glitem1.state = "Closed"
            if (full_screen_manager.isFullScreen())
                full_screen_manager.takeNormalScreen()
            main.destroy()
            main = null
            wait(0)
        }

        function test_recording_from_the_gallery_to_a_360_movie() {
            var folder = accountVideoFolder()
            var recording = folder + "/trip.ts"
            makeCameraRecording(recording, 5)

            player_test.takeQmlWarnings()
            main = component.createObject(testRoot)
            verify(main)
            main.anchors.fill = testRoot
            win.x = 100
            win.y = 50
            win.width = 1200
            win.height = 700
            waitPlaced(100, 50, 1200, 700, "placed by the test")
            verify(Screen.width > 1200 && Screen.height > 700)

            // ---- the gallery, from the header's tab ----
            main.mainStackView.open("qrc:/qml/AboutScreen.qml")
            tryCompare(main.stackViewRoot, "busy", false)
            var header = main.basicScreen.header
            lists.clear()
            mouseClick(findChild(header, "tab_My Gallery"))
            tryCompare(main.stackViewRoot, "busy", false)
            var page = gallery()
            tryVerify(function () { return listed("trip.ts") !== null }, 10000, "the recording is listed")
            tryVerify(function () { return page.shownElements().length > 0 }, 5000)
            var element = listed("trip.ts")
            verify(element.isTS)
            // Never shown yet: the gallery's picture, made from the file.
            tryVerify(function () { return player_test.exists(element.preview) && player_test.madeFromFile(element.preview) },
                      20000, "the gallery's picture " + element.preview)

            // ---- opens on the player page and plays ----
            var player = main.glitem1
            mouseClick(findChild(tile("trip.ts"), "cardArea"))
            compare(player.state, "Video")
            compare(player.currentVideoName, "trip.ts")
            compare(String(main.loaderPlayerScreen.source), "qrc:/qml/PlayerScreen.qml")
            var screen = main.loaderPlayerScreen.item
            verify(screen)
            compare(screen.objectName, "PlayerScreen")
            tryVerify(function () { return player.playing && !player.blackScreen.visible }, 30000, "pictures arrive")
            var timeLine = player.videoTimeLine
            tryVerify(function () { return timeLine.visible && timeLine.slider.to > 4 }, 10000,
                      "the timeline knows the length: " + timeLine.slider.to)
            verify(timeLine.slider.to < 6, "length " + timeLine.slider.to)
            var started = player.getCurrentTime()
            tryVerify(function () { return player.getCurrentTime() >= started + 0.5 }, 15000, "the time advances")
            tryVerify(function () { return timeLine.slider.value > 0 && timeLine.elapsedText !== "00:00:00" }, 10000,
                      "the timeline follows")

            // ---- seeks with the slider ----
            // Each click is made while it plays, and the page is paused right
            // after it: the seek still runs and shows one picture from where
            // it went, which then stands. So where it landed is the player's
            // own answer, however far the clip played meanwhile on a busy
            // machine, and a picture left where it was never gets there.
            // Ahead by two seconds of where it plays (with time left before
            // the end: a finished recording is replayed by the play control,
            // not resumed), and back, where playing on could never lead; back
            // first when the clip has played too far for a seek ahead.
            var length = timeLine.slider.to
            var ways = player.getCurrentTime() < length - 2.5 ? ["ahead", "back"] : ["back", "ahead"]
            // The first place the timeline shows once it plays on, and its
            // elapsed time then.
            var firstShown = null
            var firstElapsed = ""
            function timeLineTick() {
                if (firstShown === null && !player.isPaused()) {
                    firstShown = timeLine.slider.value
                    firstElapsed = timeLine.elapsedText
                }
            }
            timeLine.updateTimer.triggered.connect(timeLineTick)
            for (var w = 0; w < ways.length; ++w) {
                var at = player.getCurrentTime()
                var wanted = ways[w] === "ahead" ? Math.min(at + 2, length - 0.6) : 0.3
                clickSliderAt(wanted / length)
                var target = timeLine.pressedValue
                click("playPauseButton")
                verify(player.isPaused())
                verify(Math.abs(target - wanted) < 0.1, ways[w] + ": slider clicked at " + target + " for " + wanted)
                if (ways[w] === "ahead")
                    verify(target > at + 1.4, "ahead of " + at + ": " + target)
                else
                    verify(at > target + 1.2, "behind " + at + ": " + target)
                // A seek lands on the key picture at or before its target
                // (one a second in this recording).
                tryVerify(function () {
                    var now = player.getCurrentTime()
                    return !player.isSeeking && now > target - 1.05 && now < target + 0.2
                }, 10000, ways[w] + ": the picture moves to " + target + " (at the click: " + at + ")")
                var landed = player.getCurrentTime()
                // Played on, the timeline goes on from there, not from where
                // it played before.
                firstShown = null
                click("playPauseButton")
                verify(!player.isPaused())
                tryVerify(function () { return firstShown !== null }, 5000, "the timeline ticks")
                verify(firstShown > landed - 0.05 && firstShown < target + 0.5,
                       ways[w] + ": the timeline shows " + firstShown + " after landing at " + landed + " for " + target)
                compare(firstElapsed, player.getTimeAsText(firstShown), "the elapsed time follows")
            }
            timeLine.updateTimer.triggered.disconnect(timeLineTick)

            // ---- pauses and resumes ----
            click("playPauseButton")
            verify(player.isPaused())
            compare(control("playPauseButton").glyph, "\u25B6")
            // On a loaded machine the seek back may still run at the pause:
            // the paused view ends it with one picture from the new place.
            tryVerify(function () { return !player.isSeeking }, 10000, "a seek under way at the pause ends")
            // A paused view draws nothing while the page asks for its
            // repaints (150 of them, 10 ms apart). A control's fade or a
            // tooltip may still draw for a moment after the click, and a
            // picture already on its way may still land, so the rate and
            // the time are taken over consecutive windows until one is
            // quiet; a view that keeps drawing or moving never gets one.
            tickSpy.target = player.updateFrameTimer
            var passRate = -1
            var held = -1
            var windows = 0
            var windowSince = 0
            var windowTicks = 0
            var startWindow = function () {
                passSpy.clear()
                held = player.getCurrentTime()
                windowSince = Date.now()
                windowTicks = tickSpy.count
                ++windows
            }
            startWindow()
            tryVerify(function () {
                if (tickSpy.count - windowTicks < 150)
                    return false
                passRate = passSpy.count * 1000 / (Date.now() - windowSince)
                if ((passRate <= 2 && player.getCurrentTime() === held) || windows >= 5)
                    return true
                startWindow()
                return false
            }, 120000, "the page's repaint timer runs")
            tickSpy.target = null
            console.log("paused page: " + passRate.toFixed(2) + " passes/s (window " + windows + ")")
            verify(passRate <= 2, passRate + " passes/s while paused, in each of " + windows + " windows")
            compare(player.getCurrentTime(), held, "the time stands while paused")
            verify(player.isPaused())
            click("playPauseButton")
            verify(!player.isPaused())
            compare(control("playPauseButton").glyph, "\u2759\u2759")
            tryVerify(function () { return player.getCurrentTime() > held + 0.3 || player.demoVideoFinished }, 15000,
                      "the time goes on from " + held)

            // ---- full screen and back, by double clicks on the picture ----
            doubleClickPlayer()
            waitFullScreen("after a double click")
            verify(full_screen_manager.isFullScreen())
            compare(screen.state, "fullScreen")
            tryCompare(player, "width", screen.width)
            doubleClickPlayer()
            waitPlaced(100, 50, 1200, 700, "after the second double click")
            verify(!full_screen_manager.isFullScreen())
            compare(screen.state, "normal")
            tryCompare(player, "width", screen.width - 220)

            // ---- the screenshot of the recording is the gallery's preview ----
            // Taken at the first picture; the page offers no snapshot of a
            // recording (its control is a camera's).
            verify(!control("snapshotButton").visible)
            tryVerify(function () {
                return player_test.exists(element.preview) && player_test.fileSize(element.preview) > 0
                        && !player_test.madeFromFile(element.preview)
            }, 20000, "the screenshot " + element.preview)

            // ---- back to the gallery ----
            var closeButton = findChild(header, "closeButton")
            verify(closeButton.visible)
            mouseClick(closeButton)
            compare(String(main.loaderPlayerScreen.source), "")
            compare(player.state, "Closed")
            verify(!player.enabled)
            compare(gallery(), page)
            var preview = findChild(tile("trip.ts"), "preview")
            tryCompare(preview, "status", Image.Ready, 10000)
            verify(!findChild(tile("trip.ts"), "noPreview").visible)

            // ---- converts from the tile's menu ----
            mouseClick(findChild(tile("trip.ts"), "dotsArea"))
            var menu = tile("trip.ts").contextMenu
            verify(menu && menu.visible)
            mouseClick(findChild(menu, "shareEntry"))
            var converting = main.loaderSettingsScreen.item
            verify(converting, "the converting screen opened")
            compare(converting.objectName, "ConvertingProgressScreen")
            compare(converting.pathToVideo, element.pathToFile)
            compare(converting.fileNameField.text, "trip")
            tryCompare(converting, "state", "preparing", 60000)
            // Keys go to the active window (the only one on this X server).
            win.requestActivate()
            tryVerify(function () { return win.active }, 10000, "the window is active")
            mouseClick(converting.fileNameField)
            verify(converting.fileNameField.activeFocus, "the click gives the field the keyboard")
            keyClick(Qt.Key_A, Qt.ControlModifier)
            var typed = "trip 360"
            for (var i = 0; i < typed.length; ++i)
                keyClick(typed.charAt(i))
            compare(converting.fileNameField.text, typed)
            lists.clear()
            mouseClick(converting.convertButton)
            compare(converting.state, "converting")
            compare(player.state, "Encoding")
            // Every frame is drawn off screen at 3840x2160 and encoded: slow on a
            // software renderer.
            tryCompare(main.loaderSettingsScreen, "source", "", 420000)
            // The only message is the notice that says where the movie went;
            // its grab is kept beside the test's build.
            tryVerify(function () { return main.messageShower.item !== null }, 10000, "the finished conversion's notice")
            var notice = main.messageShower.item.message
            verify(notice.indexOf("The 360° video is ready: " + typed + ".mp4") === 0, notice)
            verify(notice.indexOf(folder) >= 0, notice)
            verify(player_test.keepGrab(main, "conversion-notice.png"))
            compare(player.state, "Closed")
            var movie = folder + "/" + typed + ".mp4"
            verify(player_test.exists(movie), movie)
            var tags = player_test.run("exiftool", ["-a", "-G1", movie])
            verify(/Spherical\s+: true/i.test(tags), tags)
            verify(/Projection Type\s+: equirectangular/i.test(tags), tags)
            // The movie is in the gallery.
            tryVerify(function () { return listed(typed + ".mp4") !== null }, 10000, "the movie is listed")
            tryVerify(function () {
                return gallery().shownElements().some(function (e) { return e.filename === typed + ".mp4" })
            }, 5000, "the movie has a tile")
            verify(!listed(typed + ".mp4").isTS)
            // Never played, the movie shows its own first picture.
            var movieTile = tile(typed + ".mp4")
            tryVerify(function () { return !findChild(movieTile, "noPreview").visible }, 30000, "the movie's picture")
            verify(player_test.madeFromFile(listed(typed + ".mp4").preview))
            // The original was kept (the screen's default).
            verify(player_test.exists(recording))
            verify(listed("trip.ts") !== null)

            // ---- shares the movie from its tile to both platforms ----
            // The notice stands over the page until its OK is pressed.
            if (main.messageShower.item) {
                mouseClick(findChild(main.messageShower.item, "okButton"))
                compare(String(main.messageShower.source), "")
            }
            mouseClick(findChild(tile(typed + ".mp4"), "dotsArea"))
            menu = tile(typed + ".mp4").contextMenu
            verify(menu && menu.visible)
            mouseClick(findChild(menu, "shareEntry"))
            var form = main.loaderSettingsScreen.item
            verify(form, "the share screen opened")
            compare(form.objectName, "DescriptionScreen")
            compare(form.pathToVideo.replace(/\/+/g, "/"), movie.replace(/\/+/g, "/"))
            signIn(form.facebookRow, "facebookAccessToken")
            signIn(form.youtubeRow, "googleAccessToken")
            for (var r = 0; r < 2; ++r) {
                var box = findChild(r === 0 ? form.facebookRow : form.youtubeRow, "targetBox")
                verify(box.visible && box.enabled)
                mouseClick(box)
            }
            verify(form.facebookRow.rememberMe && form.youtubeRow.rememberMe)
            typeInto(form.titleField, "Trip in 360")
            typeInto(form.descriptionField, "From the camera")
            verify(form.shareButton.enabled)
            var uploadsBefore = player_test.platformVideos().length
            mouseClick(form.shareButton)
            compare(main.loaderSettingsScreen.item.objectName, "ProgressUploadScreen")
            // Two whole copies of a 4K movie over HTTPS: on a busy machine
            // that takes a while, so the wait is for the upload to move on,
            // however long the whole takes.
            function ended() {
                var item = main.loaderSettingsScreen.item
                return item && item.objectName === "FinishUploadScreen" || main.messageShower.item
            }
            function mark() { return upload_video_manager.type + ":" + upload_video_manager.progress }
            while (!ended()) {
                var seen = mark()
                tryVerify(function () { return ended() || mark() !== seen }, 60000,
                          "the movie was shared: the upload stands at " + seen)
            }
            verify(!main.messageShower.item, main.messageShower.item ? main.messageShower.item.message : "")
            var finish = main.loaderSettingsScreen.item
            verify(findChild(finish, "facebookLink").visible && findChild(finish, "youtubeLink").visible)
            // Each platform holds the gallery's file, byte for byte, and it
            // still says it is a 360 movie.
            var videos = player_test.platformVideos()
            compare(videos.length, uploadsBefore + 2)
            var sides = []
            for (var v = uploadsBefore; v < videos.length; ++v) {
                sides.push(videos[v].side)
                compare(videos[v].title, "Trip in 360")
                compare(videos[v].size, player_test.fileSize(movie))
                compare(videos[v].sha256, player_test.sha256Of(movie))
                var copy = player_test.tempPath + "/uploaded-" + v + ".mp4"
                verify(player_test.saveUploadedVideo(v, copy))
                var uploadedTags = player_test.run("exiftool", ["-a", "-G1", copy])
                verify(/Spherical\s+: true/i.test(uploadedTags), uploadedTags)
                verify(/Projection Type\s+: equirectangular/i.test(uploadedTags), uploadedTags)
            }
            compare(sides.sort(), ["file-sharing", "video"])
            mouseClick(findChild(finish, "finishButton"))
            compare(String(main.loaderSettingsScreen.source), "")
            tryCompare(main.stackViewRoot.currentItem, "objectName", "GalleryScreen", 5000)

            compare(player_test.takeQmlWarnings(), [])
        }
    }
}
