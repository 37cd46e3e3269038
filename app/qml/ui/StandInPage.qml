import QtQuick 2.15

// A full-window page not built yet, in the settings loader: it carries the
// real page's name and arguments so its openers can be tried; its close
// button and Escape give the window back.
Rectangle {
    id: page
    property string title: ""

    function close() { main.loaderSettingsScreen.source = "" }

    color: "#f8f8f8"
    focus: true
    Component.onCompleted: forceActiveFocus()
    Keys.onEscapePressed: close()

    // Nothing under the page reacts to the mouse.
    MouseArea { anchors.fill: parent }
    Text {
        anchors.centerIn: parent
        text: page.title
        textFormat: Text.PlainText
        color: "#9d9d9d"
        font.pixelSize: 24
        font.family: latoRegular.name
    }
    IconButton {
        objectName: "closeButton"
        glyph: "\u00D7"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        onClicked: page.close()
    }
}
