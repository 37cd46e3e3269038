import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15

// The full-screen switch on a real window inside a real window manager (the
// test runs on a private X server with openbox): real double clicks on the
// player take the window to full screen and back to exactly where it was.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null

    TestCase {
        name: "FullScreen"
        when: windowShown
        property var component: Qt.createComponent("qrc:/qml/main.qml")
        property var win: testRoot.Window.window

        SignalSpy { id: sliderSpy; signalName: "updateSliderPosition" }

        // The player lies over the page's placeholder (the page is 56 px
        // below the root's top), the light margins around it.
        function verifyPlacement(page, w, h) {
            var player = main.glitem1
            compare(player.width, w)
            compare(player.height, h)
            compare(player.x, (page.width - w) / 2)
            compare(player.y, (page.height - h) / 2 + 56)
            var left = findChild(page, "marginLeft")
            compare(left.color, "#f8f8f8")
            compare(left.width, Math.max(0, (page.width - w) / 2))
            compare(findChild(page, "marginTop").height, Math.max(0, (page.height - h) / 2))
        }
        // Full screen: the player covers the whole root document, no
        // margin or footer shows.
        function verifyCoversRoot(page) {
            var player = main.glitem1
            var p = player.mapToItem(main, 0, 0)
            compare(Qt.point(p.x, p.y), Qt.point(0, 0))
            compare(player.width, main.width)
            compare(player.height, main.height)
            compare(page.height + 122, main.height)
        }

        function placedAt(x, y, w, h) {
            return win.x === x && win.y === y && win.width === w && win.height === h
        }
        function geometry() { return win.x + "," + win.y + " " + win.width + "x" + win.height }
        function waitPlaced(x, y, w, h, what) {
            tryVerify(function() { return win.visibility !== Window.FullScreen && placedAt(x, y, w, h) }, 15000,
                      what + ": " + geometry())
            // The window manager has the last word: it stays there.
            wait(300)
            verify(placedAt(x, y, w, h), what + " (settled): " + geometry())
        }
        function waitFullScreen(what) {
            tryVerify(function() {
                return win.visibility === Window.FullScreen && placedAt(0, 0, Screen.width, Screen.height)
            }, 15000, what + ": " + geometry())
            wait(300)
            verify(win.visibility === Window.FullScreen && placedAt(0, 0, Screen.width, Screen.height),
                   what + " (settled): " + geometry())
        }

        // A real double click on the player through the X server.
        function doubleClickPlayer() {
            var player = main.glitem1
            var p = player.mapToItem(null, player.width / 2, player.height / 2)
            var out = player_test.run("xdotool", ["mousemove", "--window", player_test.windowId(testRoot),
                                                  String(Math.round(p.x)), String(Math.round(p.y)),
                                                  "click", "--repeat", "2", "--delay", "100", "1"])
            compare(out, "", "xdotool ran")
        }

        // A failed test leaves neither its page nor full screen behind.
        function cleanup() {
            if (main) {
                main.loaderPlayerScreen.source = ""
                main.glitem1.enabled = false
                main.destroy()
                main = null
                wait(0)
            }
            if (full_screen_manager.isFullScreen() || win.visibility === Window.FullScreen) {
                full_screen_manager.takeNormalScreen()
                tryVerify(function() { return win.visibility !== Window.FullScreen }, 15000)
            }
        }

        function initTestCase() {
            compare(component.status, Component.Ready, component.errorString())
            verify(player_test.useWindowOf(testRoot))
        }

        function test_double_click_goes_full_screen_and_back_to_the_same_place() {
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

            // Never switched yet: back to normal keeps the window where it is.
            full_screen_manager.takeNormalScreen()
            verify(!full_screen_manager.isFullScreen())
            waitPlaced(100, 50, 1200, 700, "normal with nothing remembered")

            main.glitem1.state = "Video"
            main.glitem1.videoUrl = player_test.mediaDir + "/dfisheye.ts"
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            main.glitem1.enabled = true
            var page = main.loaderPlayerScreen.item
            verify(page)
            compare(page.state, "normal")
            tryVerify(function() { return main.glitem1.width > 0 && main.glitem1.visible })
            verifyPlacement(page, page.width - 220, page.height - 30)
            sliderSpy.target = main.glitem1
            sliderSpy.clear()

            doubleClickPlayer()
            waitFullScreen("after a double click")
            verify(full_screen_manager.isFullScreen())
            compare(page.state, "fullScreen")
            verify(sliderSpy.count >= 1)
            verifyCoversRoot(page)

            // Escape leaves full screen the way a double click does.
            tryVerify(function() { return main.loaderPlayerScreen.activeFocus && win.active }, 5000,
                      "the page has the keyboard")
            compare(player_test.run("xdotool", ["key", "--clearmodifiers", "Escape"]), "", "xdotool ran")
            waitPlaced(100, 50, 1200, 700, "after Escape")
            compare(page.state, "normal")
            verify(!full_screen_manager.isFullScreen())
            doubleClickPlayer()
            waitFullScreen("after another double click")

            sliderSpy.clear()
            doubleClickPlayer()
            waitPlaced(100, 50, 1200, 700, "after the second double click")
            verify(!full_screen_manager.isFullScreen())
            compare(page.state, "normal")
            verify(sliderSpy.count >= 1)
            verifyPlacement(page, page.width - 220, page.height - 30)
            sliderSpy.target = null

            // Asked twice while full screen, the way back still leads to the
            // normal placement, not to the full screen.
            full_screen_manager.takeFullScreen()
            waitFullScreen("first call")
            full_screen_manager.takeFullScreen()
            // Already full screen: give the window manager time to map the
            // window again before the way back.
            wait(1000)
            waitFullScreen("second call")
            full_screen_manager.takeNormalScreen()
            waitPlaced(100, 50, 1200, 700, "back after two calls")

            main.loaderPlayerScreen.source = ""
            main.glitem1.enabled = false
            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }

        // A real click on an item of the window through the X server.
        function clickItem(item) {
            var p = item.mapToItem(null, item.width / 2, item.height / 2)
            compare(player_test.run("xdotool", ["mousemove", "--window", player_test.windowId(testRoot),
                                                String(Math.round(p.x)), String(Math.round(p.y)), "click", "1"]),
                    "", "xdotool ran")
        }

        // Full screen by the page's button, then the time line clicked: the
        // control that took the keyboard leaves the window's keys working.
        // Escape leaves full screen, Delete asks for the file's removal, a
        // second Escape leaves the page.
        function test_escape_leaves_full_screen_whatever_has_the_keyboard() {
            player_test.takeQmlWarnings()
            main = component.createObject(testRoot)
            verify(main)
            main.anchors.fill = testRoot
            win.x = 100
            win.y = 50
            win.width = 1200
            win.height = 700
            waitPlaced(100, 50, 1200, 700, "placed by the test")
            var player = main.glitem1
            player.state = "Video"
            player.videoUrl = player_test.mediaDir + "/dfisheye.ts"
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            var page = main.loaderPlayerScreen.item
            verify(page)
            tryCompare(player, "playing", true, 20000)
            var button = findChild(player, "fullScreenButton")
            tryVerify(function() { return button.visible && button.enabled }, 20000)
            clickItem(button)
            waitFullScreen("after the full-screen button")
            compare(page.state, "fullScreen")

            var timeLine = player.videoTimeLine
            tryVerify(function() { return timeLine.visible }, 20000)
            clickItem(timeLine)
            tryVerify(function() { return win.active && win.activeFocusItem && !main.loaderPlayerScreen.activeFocus }, 5000,
                      "the time line took the keyboard")

            compare(player_test.run("xdotool", ["key", "--clearmodifiers", "Escape"]), "", "xdotool ran")
            waitPlaced(100, 50, 1200, 700, "after Escape")
            compare(page.state, "normal")
            verify(!full_screen_manager.isFullScreen())
            compare(main.basicScreen.state, "normalScreen")

            var deletes = 0
            var counter = function () { ++deletes }
            main.deleteClicked.connect(counter)
            try {
                compare(player_test.run("xdotool", ["key", "--clearmodifiers", "Delete"]), "", "xdotool ran")
                tryCompare(main.areYouSureScreen, "visible", true, 5000)
                compare(deletes, 1)
                main.areYouSureScreen.cancel()
            } finally {
                main.deleteClicked.disconnect(counter)
            }
            compare(player_test.run("xdotool", ["key", "--clearmodifiers", "Escape"]), "", "xdotool ran")
            tryCompare(player, "state", "Closed", 5000)
            compare(String(main.loaderPlayerScreen.source), "")

            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }

        // A page that goes while full screen (here a demo closing itself)
        // takes the window back with it; the next page starts paired again.
        function test_page_closing_in_full_screen_restores_the_window() {
            player_test.takeQmlWarnings()
            main = component.createObject(testRoot)
            verify(main)
            main.anchors.fill = testRoot
            win.x = 120
            win.y = 60
            win.width = 1200
            win.height = 700
            waitPlaced(120, 60, 1200, 700, "placed by the test")

            main.glitem1.state = "Video"
            main.glitem1.videoUrl = player_test.mediaDir + "/dfisheye.ts"
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            main.glitem1.enabled = true
            var page = main.loaderPlayerScreen.item
            verify(page)
            main.glitem1.doubleClick()
            waitFullScreen("full screen")
            compare(page.state, "fullScreen")

            main.glitem1.closePage(false)
            compare(main.loaderPlayerScreen.source, "")
            verify(!full_screen_manager.isFullScreen())
            waitPlaced(120, 60, 1200, 700, "after the page went")

            // The next page's double click goes full screen, not back.
            main.glitem1.state = "Video"
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            main.glitem1.enabled = true
            main.glitem1.doubleClick()
            waitFullScreen("the next page")
            main.glitem1.doubleClick()
            waitPlaced(120, 60, 1200, 700, "the next page back")

            main.loaderPlayerScreen.source = ""
            main.glitem1.enabled = false
            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }

        // Last (by name): the window's type changes with its buttons.
        function test_zz_buttons_reduce_to_close() {
            verify(!full_screen_manager.buttonsIsHidden())
            full_screen_manager.hideButton()
            verify(full_screen_manager.buttonsIsHidden())
            var flags = win.flags
            verify(flags & Qt.WindowTitleHint, "title kept")
            verify(flags & Qt.WindowCloseButtonHint, "close button kept")
            verify(!(flags & Qt.WindowMinimizeButtonHint) && !(flags & Qt.WindowMaximizeButtonHint))
            tryVerify(function() { return win.visible })

            full_screen_manager.showButton()
            verify(!full_screen_manager.buttonsIsHidden())
            flags = win.flags
            verify(flags & Qt.WindowMinimizeButtonHint && flags & Qt.WindowMaximizeButtonHint)
            verify(flags & Qt.WindowTitleHint && flags & Qt.WindowCloseButtonHint)
            compare(player_test.takeQmlWarnings(), [])
        }
    }
}
