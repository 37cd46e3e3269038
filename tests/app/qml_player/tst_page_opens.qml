import QtQuick 2.15
import QtTest 1.15

// The page's documents load in the root window without a warning.
Item {
    id: testRoot
    width: 1200
    height: 700

    property var main: null

    TestCase {
        name: "PageOpens"
        when: windowShown
        property var component: Qt.createComponent("qrc:/qml/main.qml")

        function test_root_loads_with_player() {
            compare(component.status, Component.Ready, component.errorString())
            player_test.takeQmlWarnings()
            main = component.createObject(testRoot)
            verify(main)
            compare(main.glitem1.state, "Closed")
            compare(main.glitem1.enabled, false)
            main.destroy()
            main = null
            wait(0)
            compare(player_test.takeQmlWarnings(), [])
        }
    }
}
