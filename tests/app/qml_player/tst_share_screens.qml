import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import CppImport 1.0

// The share screens in the real root window, against the real upload
// driver and sign-in talking to the simulated video platform over HTTPS on
// loopback: what enables sharing, the texts the fields refuse, the size
// limit, the progress to the links, and every way an upload ends.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null
    // The message the window shows ("" without one).
    readonly property string told: main && main.messageShower.item && main.messageShower.item.message !== undefined
                                   ? main.messageShower.item.message : ""

    TestCase {
        name: "ShareScreens"
        when: windowShown

        function initTestCase() {
            var component = Qt.createComponent("qrc:/qml/main.qml")
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            main = component.createObject(testRoot)
            verify(main)
            main.anchors.fill = testRoot
            verify(player_test.useWindowOf(testRoot))
        }
        function cleanupTestCase() {
            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }
        function cleanup() {
            player_test.scriptUploads(false)
            main.loaderSettingsScreen.source = ""
            main.messageShower.source = ""
            main.screenIndicator.message = ""
            wait(0)
        }

        function shownMessage() {
            return main.messageShower.item && main.messageShower.item.message !== undefined
                    ? main.messageShower.item.message : ""
        }
        function open(url, path) {
            main.loaderSettingsScreen.setSource(url, { "pathToVideo": path })
            var screen = main.loaderSettingsScreen.item
            verify(screen, url)
            return screen
        }
        // Signs in through the row's "Connect to" button and the browser.
        function connect(row, tokenName) {
            var button = findChild(row, "connectButton")
            verify(button.visible && button.enabled)
            mouseClick(button)
            tryVerify(function () { return social_network_manager.browserSignIn }, 5000)
            player_test.followSignIn()
            tryVerify(function () { return social_network_manager[tokenName] !== "" }, 20000, tokenName)
            tryVerify(function () { return !social_network_manager.loading }, 20000)
        }
        function tick(row) {
            var box = findChild(row, "targetBox")
            verify(box.visible)
            mouseClick(box)
            verify(row.rememberMe)
        }
        function typeInto(field, text) {
            testRoot.Window.window.requestActivate()
            field.forceActiveFocus()
            for (var i = 0; i < text.length; ++i)
                keyClick(text.charAt(i))
        }
        function smallVideo(name) {
            var path = player_test.tempPath + "/" + name
            verify(player_test.copyFile(player_test.mediaDir + "/equirect.mp4", path))
            return path
        }

        // Share stays off without a target or with blank texts; the nine
        // characters cannot be typed into either field; a video over the
        // file-sharing side's limit is refused with its message, and the
        // screen stays.
        function test_description_screen_rules() {
            var path = smallVideo("rules.mp4")
            var screen = open("qrc:/qml/ShareVideo/DescriptionScreen.qml", path)
            compare(screen.objectName, "DescriptionScreen")
            verify(!screen.shareButton.enabled)
            connect(screen.facebookRow, "facebookAccessToken")
            connect(screen.youtubeRow, "googleAccessToken")
            verify(findChild(screen.youtubeRow, "accountText").text.indexOf("viewer@video.test") > 0)

            tick(screen.youtubeRow)
            typeInto(screen.titleField, "   ")
            screen.descriptionField.text = "about"
            verify(!screen.shareButton.enabled, "a blank title")
            screen.titleField.text = ""
            compare(screen.titleField.refusal, "")
            typeInto(screen.titleField, "a<b>'c\\d\"e`f%g&h|i")
            compare(screen.titleField.text, "abcdefghi")
            // The field says why each did not go in.
            typeInto(screen.titleField, "&")
            compare(screen.titleField.text, "abcdefghi")
            compare(screen.titleField.refusal,
                    "\u201C&\u201D cannot be used here. These characters are refused: < > ' \\ \" ` % & |")
            screen.descriptionField.text = "x & y | \"z\""
            compare(screen.descriptionField.text, "x  y  z")
            verify(screen.shareButton.enabled, "YouTube alone, no file-sharing sign-in needed")

            tick(screen.facebookRow)
            verify(player_test.makeSparseFile(path, 1879048193))
            mouseClick(screen.shareButton)
            compare(shownMessage(), "Facebook supports uploading videos that are up to 1.75GB and 45 minutes long.")
            compare(main.loaderSettingsScreen.item, screen)
            compare(player_test.platformVideos().length, 0)
            compare(player_test.takeQmlWarnings(), [])
        }

        // One target: the status names it, the bar moves, the finish screen
        // shows only its link; the uploaded bytes are the file's.
        function test_video_to_one_target_to_its_link() {
            var path = smallVideo("one.mp4")
            var screen = open("qrc:/qml/ShareVideo/DescriptionScreen.qml", path)
            tick(screen.youtubeRow)
            screen.titleField.text = "Harbour"
            screen.descriptionField.text = "At dawn"
            mouseClick(screen.shareButton)
            var progress = main.loaderSettingsScreen.item
            compare(progress.objectName, "ProgressUploadScreen")
            tryVerify(function () {
                var item = main.loaderSettingsScreen.item
                return item && item.objectName === "FinishUploadScreen"
            }, 30000, "the upload finished")
            var finish = main.loaderSettingsScreen.item
            verify(!findChild(finish, "facebookLink").visible)
            var link = findChild(finish, "youtubeLink")
            verify(link.visible)
            verify(link.link.indexOf("https://watch.test/watch?v=") === 0, link.link)
            var videos = player_test.platformVideos()
            compare(videos.length, 1)
            compare(videos[0].title, "Harbour")
            compare(videos[0].sha256, player_test.sha256Of(path))
            mouseClick(findChild(finish, "finishButton"))
            compare(String(main.loaderSettingsScreen.source), "")
            tryCompare(main.stackViewRoot.currentItem, "objectName", "GalleryScreen", 5000)
            compare(player_test.takeQmlWarnings(), [])
        }

        // A failed upload shows its message and closes the progress screen;
        // a stopped one goes back to the gallery without a word.
        function test_failed_and_stopped_video_uploads() {
            var screen = open("qrc:/qml/ShareVideo/DescriptionScreen.qml", player_test.tempPath + "/gone.mp4")
            tick(screen.youtubeRow)
            screen.titleField.text = "T"
            screen.descriptionField.text = "D"
            mouseClick(screen.shareButton)
            tryVerify(function () { return shownMessage() === "Video file is corrupted." }, 20000, shownMessage())
            compare(String(main.loaderSettingsScreen.source), "")
            main.messageShower.source = ""

            player_test.scriptUploads(true)
            screen = open("qrc:/qml/ShareVideo/DescriptionScreen.qml", smallVideo("stop.mp4"))
            tick(screen.facebookRow)
            screen.titleField.text = "T"
            screen.descriptionField.text = "D"
            mouseClick(screen.shareButton)
            var progress = main.loaderSettingsScreen.item
            compare(findChild(progress, "statusText").text, "Uploading video on Facebook...")
            mouseClick(findChild(progress, "stopButton"))
            compare(String(main.loaderSettingsScreen.source), "")
            compare(upload_video_manager.type, UploadVideoManager.NO_UPLOAD_TYPE)
            wait(500)
            compare(shownMessage(), "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A photo: its title takes what the video fields refuse, the post's
        // link is shown; a stopped upload shows nothing.
        function test_photo_posts_and_stops() {
            var photo = player_test.tempPath + "/shot.jpg"
            verify(player_test.copyFile(player_test.mediaDir + "/equirect.jpg", photo)
                   || player_test.writeFile(photo, "not much of a picture"))
            var screen = open("qrc:/qml/ShareVideo/UploadPhotoScreen.qml", photo)
            tick(screen.facebookRow)
            typeInto(screen.titleField, "Sun & sea")
            compare(screen.titleField.text, "Sun & sea")
            mouseClick(findChild(screen, "shareButton"))
            verify(screen.uploaderItem.visible)
            tryVerify(function () { return main.messageShower.item && main.messageShower.item.urlSnapShot }, 20000)
            verify(main.messageShower.item.urlSnapShot.indexOf("https://web.test/4711/posts/") === 0)
            compare(String(main.loaderSettingsScreen.source), "")
            var photos = player_test.platformPhotos()
            compare(photos[photos.length - 1].caption, "Sun & sea")
            compare(photos[photos.length - 1].fileName, "shot.jpg")
            main.messageShower.source = ""

            player_test.scriptUploads(true)
            screen = open("qrc:/qml/ShareVideo/UploadPhotoScreen.qml", photo)
            tick(screen.facebookRow)
            screen.titleField.text = "again"
            mouseClick(findChild(screen, "shareButton"))
            // The box covers the header too: only its Stop reacts.
            mouseClick(findChild(screen, "closeButton"))
            compare(main.loaderSettingsScreen.item, screen)
            mouseClick(findChild(screen, "stopButton"))
            tryCompare(main.loaderSettingsScreen, "source", "", 5000)
            wait(300)
            compare(String(main.messageShower.source), "")
            compare(player_test.takeQmlWarnings(), [])
        }

        // A build without a platform's client id: every button that starts
        // its sign-in says so in the window, in the account settings' words.
        function test_sign_in_without_client_id_is_told_data() {
            var video = "qrc:/qml/ShareVideo/DescriptionScreen.qml"
            return [
                { tag: "settings, Facebook", url: "qrc:/qml/SettingsAccountScreen.qml", button: "facebookConnect", key: "facebookAppId", name: "Facebook" },
                { tag: "settings, YouTube", url: "qrc:/qml/SettingsAccountScreen.qml", button: "youtubeConnect", key: "googleClientId", name: "YouTube" },
                { tag: "share video, Facebook", url: video, row: "facebookRow", key: "facebookAppId", name: "Facebook" },
                { tag: "share video, YouTube", url: video, row: "youtubeRow", key: "googleClientId", name: "YouTube" },
                { tag: "share photo, Facebook", url: "qrc:/qml/ShareVideo/UploadPhotoScreen.qml", row: "facebookRow", key: "facebookAppId", name: "Facebook" },
                { tag: "new broadcast, YouTube", url: "qrc:/qml/ShareVideo/YoutubeStreamingScreen.qml", broadcast: true, key: "googleClientId", name: "YouTube" },
            ]
        }

        function test_sign_in_without_client_id_is_told(row) {
            // Without the accounts' tokens for the buttons to show; the
            // next tests find them again.
            var accounts = {}
            var names = ["facebookAccessToken", "facebookName", "googleAccessToken", "googleName"]
            for (var i = 0; i < names.length; ++i) {
                accounts[names[i]] = social_network_manager[names[i]]
                social_network_manager[names[i]] = ""
            }
            var kept = player_test.storedText(row.key)
            verify(kept !== "")
            settings_manager.setValue(row.key, "")
            try {
                var screen
                if (row.broadcast) {
                    main.youtubeStreamingLoader.source = row.url
                    screen = main.youtubeStreamingLoader.item
                    screen.nameField.text = "Morning"
                    screen.descriptionField.text = "Harbour"
                } else {
                    screen = open(row.url, smallVideo("told.mp4"))
                }
                verify(screen, row.url)
                var button = row.broadcast ? screen.startButton
                                           : row.button ? findChild(screen, row.button)
                                                        : findChild(findChild(screen, row.row), "connectButton")
                verify(button, row.tag)
                // A kept sign-in of the other platform may still be checked.
                tryVerify(function () { return button.visible && button.enabled }, 20000, row.tag)
                mouseClick(button)
                tryCompare(testRoot, "told", "Signing in to " + row.name + " is not set up in this build: its client id (setting \"" + row.key + "\") is empty.", 5000)
                verify(!social_network_manager.browserSignIn)
                verify(!social_network_manager.loading)
                // The box is over the screen, which stays.
                compare(row.broadcast ? main.youtubeStreamingLoader.item : main.loaderSettingsScreen.item, screen)
                compare(player_test.takeQmlWarnings(), [])
            } finally {
                settings_manager.setValue(row.key, kept)
                main.youtubeStreamingLoader.source = ""
                for (var j = 0; j < names.length; ++j)
                    social_network_manager[names[j]] = accounts[names[j]]
            }
        }

        function hostile(path) { return "<img src='" + player_test.trapUrl(path) + "'>Refused" }
        // The box shows the platform's words as plain text, and the trap's
        // address in them was never asked for. A picture named in a styled
        // text is fetched; once a probe's has arrived, the message's would
        // have too.
        function expectShownAsWritten(path) {
            tryVerify(function () { return shownMessage().indexOf(hostile(path)) >= 0 }, 20000, shownMessage())
            var probe = Qt.createQmlObject("import QtQuick 2.15; Text { textFormat: Text.StyledText }", testRoot)
            probe.text = "<img src='" + player_test.trapUrl(path + "-probe") + "'>"
            tryVerify(function () { return player_test.trapRequests(path + "-probe") > 0 }, 20000,
                      "the probe's picture was fetched")
            probe.destroy()
            compare(player_test.trapRequests(path), 0, "the message's picture was fetched")
            var box = findChild(main.messageShower.item, "messageText")
            compare(box.textFormat, Text.PlainText)
            compare(box.text, main.messageShower.item.shownText)
            main.messageShower.source = ""
        }

        // The platform's words on a refused photo, a refused video and a
        // refused live stream show as written on each screen.
        function test_platform_words_show_as_written() {
            var screen = open("qrc:/qml/ShareVideo/DescriptionScreen.qml", smallVideo("words.mp4"))
            if (social_network_manager.facebookAccessToken === "")
                connect(screen.facebookRow, "facebookAccessToken")
            if (social_network_manager.googleAccessToken === "")
                connect(screen.youtubeRow, "googleAccessToken")

            player_test.scriptVideoPlatform({ "graphStatus": 400, "graphMessage": hostile("/video") })
            tick(screen.facebookRow)
            screen.titleField.text = "T"
            screen.descriptionField.text = "D"
            mouseClick(screen.shareButton)
            expectShownAsWritten("/video")

            var photo = player_test.tempPath + "/words.jpg"
            verify(player_test.copyFile(player_test.mediaDir + "/equirect.jpg", photo)
                   || player_test.writeFile(photo, "not much of a picture"))
            player_test.scriptVideoPlatform({ "graphStatus": 400, "graphMessage": hostile("/photo") })
            screen = open("qrc:/qml/ShareVideo/UploadPhotoScreen.qml", photo)
            tick(screen.facebookRow)
            screen.titleField.text = "T"
            mouseClick(findChild(screen, "shareButton"))
            expectShownAsWritten("/photo")

            player_test.scriptVideoPlatform({ "liveStatus": 500, "liveMessage": hostile("/live") })
            main.loaderSettingsScreen.source = "qrc:/qml/ShareVideo/ExtCamStreamScreen.qml"
            compare(main.loaderSettingsScreen.item.objectName, "ExtCamStreamScreen")
            live_stream_manager.getListOfBroadcasts()
            expectShownAsWritten("/live")
            compare(player_test.takeQmlWarnings(), [])
        }
    }
}
