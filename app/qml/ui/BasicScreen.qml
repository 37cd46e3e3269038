import QtQuick 2.15
import QtQuick.Controls 2.15

// The frame of the root window: header bar, screen stack, footer.
Item {
    id: rootScreen

    property alias stackView: stackView
    property alias stackViewFunctions: stackViewFunctions
    property alias header: header
    property alias footer: footer
    readonly property string currentScreenName: stackView.currentItem ? stackView.currentItem.objectName : ""

    function camListLoad() { header.selectTab(0) }

    state: "normalScreen"
    states: [
        State {
            name: "normalScreen"
            PropertyChanges { target: header; visible: true; enabled: true }
            PropertyChanges { target: footer; visible: true; enabled: true }
        },
        State {
            name: "fullScreen"
            PropertyChanges { target: header; visible: false; enabled: false }
            PropertyChanges { target: footer; visible: false; enabled: false }
        }
    ]

    Connections {
        target: main.glitem1
        function onDoubleClick() {
            rootScreen.state = rootScreen.state === "normalScreen" ? "fullScreen" : "normalScreen"
        }
    }

    HeaderBar {
        id: header
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
    }

    StackView {
        id: stackView
        objectName: "stackView"
        anchors.top: header.bottom
        anchors.bottom: footer.top
        anchors.left: parent.left
        anchors.right: parent.right
        focus: true
        // The player goes before the window when the program quits.
        visible: main.loaderPlayerScreen.source == "" && (!main.glitem1 || main.glitem1.state === "Closed")
        enabled: visible
        onCurrentItemChanged: if (currentItem) currentItem.forceActiveFocus()
        Component.onCompleted: forceActiveFocus()

        // +1: the new screen comes in from the right (next), -1 from the left (back).
        property int direction: 1

        replaceEnter: Transition {
            PropertyAnimation { property: "x"; from: stackView.direction * stackView.width; to: 0; duration: 250 }
        }
        replaceExit: Transition {
            PropertyAnimation { property: "x"; from: 0; to: -stackView.direction * stackView.width; duration: 250 }
        }
        pushEnter: replaceEnter
        pushExit: replaceExit
    }

    // Navigation of every screen. `next` and `back` start over: the new
    // screen replaces the current one and any kept beneath it. `open` with a
    // property map keeps the current screen beneath the new one, without one
    // it replaces the current screen. A screen already in the stack is
    // reused instead of stacking a second live copy: `open` goes back to it,
    // dropping the screens above it.
    QtObject {
        id: stackViewFunctions

        // The document each stacked screen was made from, bottom first.
        property var urls: []

        function indexOf(url) {
            var u = String(url)
            for (var i = 0; i < urls.length; ++i)
                if (urls[i] === u)
                    return i
            return -1
        }
        function applyProperties(item, properties) {
            for (var key in properties)
                item[key] = properties[key]
        }
        function replaceAll(url, properties, direction) {
            stackView.direction = direction
            var item = stackView.depth > 0
                    ? stackView.replace(null, url, properties || {}, StackView.Transition)
                    : stackView.push(url, properties || {}, StackView.Transition)
            urls = [String(url)]
            return item
        }
        function replaceTop(url, properties) {
            stackView.direction = 1
            var item = stackView.depth > 0
                    ? stackView.replace(url, properties || {}, StackView.Immediate)
                    : stackView.push(url, properties || {}, StackView.Immediate)
            var list = urls.slice(0, Math.max(0, stackView.depth - 1))
            list.push(String(url))
            urls = list
            return item
        }
        function next(url, properties) { return replaceAll(url, properties, 1) }
        function back(url, properties) { return replaceAll(url, properties, -1) }
        function open(url, properties) {
            var existing = indexOf(url)
            if (existing >= 0) {
                var item = stackView.get(existing, StackView.ForceLoad)
                if (existing < stackView.depth - 1)
                    stackView.pop(item, StackView.Immediate)
                urls = urls.slice(0, existing + 1)
                if (properties)
                    applyProperties(item, properties)
                return item
            }
            if (properties) {
                stackView.direction = 1
                var pushed = stackView.push(url, properties, StackView.Immediate)
                var list = urls.slice(0)
                list.push(String(url))
                urls = list
                return pushed
            }
            return replaceTop(url, properties)
        }
    }

    FooterBar {
        id: footer
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
    }
}
