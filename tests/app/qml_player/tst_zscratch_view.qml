import QtQuick 2.15
import QtTest 1.15

Item {
    id: testRoot
    width: 1200
    height: 700
    property var main: null
    property var g: main ? main.glitem1 : null
    SignalSpy { id: paintedSpy; target: g; signalName: "firstPainted" }
    TestCase {
        name: "Scratch"
        when: windowShown
        property var component: Qt.createComponent("qrc:/qml/main.qml")
        function test_view() {
            main = component.createObject(testRoot)
            var url = "/tmp/e2e-scratch/live.ts"
            g.videoUrl = url
            g.currentVideoName = "Living room"
            g.state = "CameraEvent"
            main.loaderPlayerScreen.source = "qrc:/qml/PlayerScreen.qml"
            tryVerify(function () { return paintedSpy.count > 0 }, 20000)
            for (var i = 0; i < 6; ++i) {
                wait(500)
                var img = grabImage(testRoot)
                img.save("/tmp/e2e-scratch/grab" + i + ".png")
            }
        }
    }
}
