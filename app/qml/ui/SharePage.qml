import QtQuick 2.15

// The frame of the two camera-sharing screens in the shell's settings
// loader: the header with its title, back and close, and the camera's
// picture above the screen's own content.
Rectangle {
    id: page
    property string urlPreview: ""
    property var idCameras
    property bool backVisible: false
    default property alias content: body.data
    signal back()

    function close() { main.loaderSettingsScreen.source = "" }

    color: Theme.background
    focus: true
    Component.onCompleted: forceActiveFocus()
    Keys.onEscapePressed: backVisible ? back() : close()

    // Nothing under the page reacts to the mouse.
    MouseArea { anchors.fill: parent }

    Item {
        id: header
        width: parent.width
        height: 56
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.separator }
        IconButton {
            objectName: "backButton"
            glyph: "\u2039"
            tip: qsTr("Back")
            width: 60
            height: 56
            visible: page.backVisible
            onClicked: page.back()
        }
        Text {
            anchors.centerIn: parent
            text: qsTr("Share Camera")
            font.pixelSize: Theme.textLarge
            font.family: latoBold.name
            color: Theme.strongText
        }
        IconButton {
            objectName: "closeButton"
            glyph: "\u00D7"
            tip: qsTr("Close")
            width: 60
            height: 56
            anchors.right: parent.right
            onClicked: page.close()
        }
    }
    CachedImage {
        id: preview
        objectName: "preview"
        anchors.top: header.bottom
        anchors.topMargin: Theme.spacingWide
        anchors.horizontalCenter: parent.horizontalCenter
        width: 224
        height: 126
        fillMode: Image.PreserveAspectCrop
        cameraId: Number(page.idCameras) || 0
        imageSource: page.urlPreview
    }
    Item {
        id: body
        anchors.top: preview.bottom
        anchors.topMargin: Theme.spacingWide
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: 520
    }
}
