import QtQuick 2.15

// A page not built yet: it carries the real page's name and arguments so its
// openers can be tried, says what the page will hold, and always gives a way
// back (its back and close buttons, Escape). In the settings loader the way
// back closes it; a page of the main stack goes back to `backTo`.
Rectangle {
    id: page
    property string title: ""
    // What the finished page will hold, in a sentence or two.
    property string summary: ""
    property string backTo: ""

    function close() {
        if (backTo !== "")
            main.mainStackView.back(backTo)
        else
            main.loaderSettingsScreen.source = ""
    }

    color: Theme.background
    focus: true
    Component.onCompleted: forceActiveFocus()
    Keys.onEscapePressed: close()

    // Nothing under the page reacts to the mouse.
    MouseArea { anchors.fill: parent }
    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 560)
        spacing: 16
        Text {
            objectName: "standInTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: page.title
            textFormat: Text.PlainText
            color: Theme.grey94
            font.pixelSize: Theme.textHeadline
            font.family: latoRegular.name
        }
        Text {
            objectName: "standInSummary"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: page.summary
            textFormat: Text.PlainText
            color: Theme.grey157
            font.pixelSize: Theme.textNormal
            font.family: latoRegular.name
            visible: text !== ""
        }
    }
    IconButton {
        objectName: "backButton"
        glyph: "\u2039"
        tip: qsTr("Back")
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 16
        onClicked: page.close()
    }
    IconButton {
        objectName: "closeButton"
        glyph: "\u00D7"
        tip: qsTr("Close")
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        onClicked: page.close()
    }
}
