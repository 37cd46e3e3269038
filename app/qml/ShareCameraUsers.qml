import QtQuick 2.15
import "ui"

// Stand-in for the page "Share Camera" until it is built: it carries the
// page's name and arguments so the camera list opens it as the real one;
// its close button and Escape give the window back.
Rectangle {
    id: screen
    objectName: "ShareCameraUsers"
    color: "#f8f8f8"
    focus: true

    property string urlPreview: ""
    property var idCameras

    function close() { main.loaderSettingsScreen.source = "" }

    Component.onCompleted: forceActiveFocus()
    Keys.onEscapePressed: close()

    MouseArea { anchors.fill: parent }
    Text {
        anchors.centerIn: parent
        text: "Share Camera"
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
        onClicked: screen.close()
    }
}
