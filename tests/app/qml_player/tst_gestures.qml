import QtQuick 2.15
import QtTest 1.15

// Mouse input over the real player item of the root document: a drag turns
// the view, the wheel zooms, two clicks within 500 ms are a double click.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null

    TestCase {
        name: "Gestures"
        when: windowShown
        property var component: Qt.createComponent("qrc:/qml/main.qml")
        property var player: null

        SignalSpy { id: doubleClickSpy; signalName: "doubleClick" }

        function init() {
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            main = component.createObject(testRoot)
            verify(main)
            main.anchors.fill = testRoot
            player = main.glitem1
            player.state = "Video"
            player.x = 0
            player.y = 0
            player.width = 800
            player.height = 500
            player.enabled = true
            doubleClickSpy.clear()
            doubleClickSpy.target = player
        }

        function cleanup() {
            doubleClickSpy.target = null
            player = null
            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }

        function view() { return player_test.viewState(player) }

        function drag(fromX, fromY, toX, toY) {
            mousePress(player, fromX, fromY)
            mouseMove(player, (fromX + toX) / 2, (fromY + toY) / 2, -1, Qt.LeftButton)
            mouseMove(player, toX, toY, -1, Qt.LeftButton)
            mouseRelease(player, toX, toY)
        }

        // The item's own turning needs an open source; what the page hands
        // it is seen on a stand-in player.
        property var calls: []
        function record(name) {
            return function() { calls.push(name + " " + Array.prototype.join.call(arguments, " ")) }
        }
        // Gestures over a stand-in player that records what it is handed.
        function standInGestures(desktop) {
            calls = []
            var standIn = { "state": "Video", "streaming": false, "onPressed": record("onPressed"),
                            "actionTouchesMove": record("actionTouchesMove"), "mouseAt": record("mouseAt"),
                            "onWheel": function(delta, x, y) { calls.push("onWheel " + delta.y + " " + x + " " + y) },
                            "pinchStart": record("pinchStart"), "onPinch": record("onPinch"),
                            "doubleClick": record("doubleClick") }
            var gestures = Qt.createComponent("qrc:/qml/player/PlayerGestures.qml").createObject(testRoot,
                { "player": standIn, "width": 400, "height": 300, "z": 1, "desktop": desktop })
            verify(gestures)
            return gestures
        }

        function test_press_and_move_hand_the_item_deltas_and_positions() {
            var gestures = standInGestures(true)
            compare(main.touch1PrevX, -1)
            mousePress(gestures, 100, 50)
            mouseMove(gestures, 130, 40, -1, Qt.LeftButton)
            mouseMove(gestures, 125, 60, -1, Qt.LeftButton)
            mouseRelease(gestures, 125, 60)
            mouseWheel(gestures, 200, 100, 0, -120)
            compare(calls, ["onPressed 100 50",
                            "actionTouchesMove 30 -10", "mouseAt 130 40",
                            "actionTouchesMove -5 20", "mouseAt 125 60",
                            "onWheel -120 200 100"])
            compare(main.touch1PrevX, 125)
            compare(main.touch1PrevY, 60)
            gestures.destroy()
        }

        function test_touch_points_turn_pinch_and_double_tap() {
            var gestures = standInGestures(false)
            var touch = touchEvent(gestures)
            touch.press(0, gestures, 100, 100).commit()
            touch.move(0, gestures, 110, 90).commit()
            // A second finger: from here on the distance zooms.
            touch.stationary(0).press(1, gestures, 160, 90).commit()
            touch.stationary(0).move(1, gestures, 260, 90).commit()
            touch.release(0, gestures, 110, 90).release(1, gestures, 260, 90).commit()
            compare(calls, ["onPressed 100 100",
                            "actionTouchesMove 10 -10", "mouseAt 110 90",
                            "pinchStart 135 90",
                            "onPinch 0.5 185 90"])

            calls = []
            touch.press(0, gestures, 50, 50).commit()
            touch.release(0, gestures, 50, 50).commit()
            touch.press(0, gestures, 50, 50).commit()
            touch.release(0, gestures, 50, 50).commit()
            compare(calls, ["onPressed 50 50", "onPressed 50 50", "doubleClick "])
            gestures.destroy()
        }

        function test_wheel_zooms_the_item_except_when_preparing_a_conversion() {
            var zoom = view().zoom
            mouseWheel(player, 400, 250, 0, 120)
            tryVerify(function() { return view().zoom > zoom }, 5000, "the wheel reached the view")

            player.state = "PrepareConverting"
            zoom = view().zoom
            mouseWheel(player, 400, 250, 0, 120)
            wait(50)
            compare(view().zoom, zoom)
        }

        function test_click_counting() {
            var cases = [
                { "tag": "two quick clicks", "clicks": [0, 0], "expected": 1 },
                { "tag": "three quick clicks count afresh after the double", "clicks": [0, 0, 0], "expected": 1 },
                { "tag": "four quick clicks are two doubles", "clicks": [0, 0, 0, 0], "expected": 2 },
                { "tag": "a pause beyond 500 ms", "clicks": [0, 700], "expected": 0 },
                { "tag": "a drag between clicks is no click", "clicks": [0, "drag", 0], "expected": 1 },
                { "tag": "a press that moves is no click", "clicks": ["drag", 0], "expected": 0 }
            ]
            for (var i = 0; i < cases.length; ++i) {
                var c = cases[i]
                wait(600) // the previous case's last click is forgotten
                doubleClickSpy.clear()
                for (var k = 0; k < c.clicks.length; ++k) {
                    if (c.clicks[k] === "drag") {
                        drag(200, 200, 260, 210)
                    } else {
                        if (c.clicks[k] > 0)
                            wait(c.clicks[k])
                        mouseClick(player, 200, 200)
                    }
                }
                compare(doubleClickSpy.count, c.expected, c.tag)
            }
        }

        function test_no_double_click_or_input_where_it_does_not_belong() {
            player.state = "PrepareConverting"
            mouseClick(player, 200, 200)
            mouseClick(player, 200, 200)
            compare(doubleClickSpy.count, 0, "preparing a conversion")

            // While broadcasting, the view and the window stay as they are.
            player.state = "Video"
            player.isYoutubeStreaming = true
            var before = view()
            drag(300, 200, 420, 260)
            mouseClick(player, 200, 200)
            mouseClick(player, 200, 200)
            mouseWheel(player, 400, 250, 0, 120)
            wait(50)
            compare(view(), before)
            compare(doubleClickSpy.count, 0, "streaming")
            compare(main.touch1PrevX, 200, "no press reached the page")
            player.isYoutubeStreaming = false
        }
    }
}
