import QtQuick 2.15

// Stand-in for the first page of adding a camera until it is built: it
// carries the page's name so the shell navigates to it as to the real one;
// the header's back button and Escape return to the camera list.
Rectangle {
    id: findCameraScreen
    objectName: "FindCameraScreen"
    color: "#f8f8f8"
    focus: true

    // The header shows its back button unless a Wi-Fi scan is skipped.
    property bool dontSkanWiFi: false

    function back() { main.mainStackView.back("qrc:/qml/CameraListScreen.qml") }

    Keys.onEscapePressed: back()
    Connections {
        target: main
        function onBackClicked() { findCameraScreen.back() }
    }

    Text {
        anchors.centerIn: parent
        text: "Add Zelvo"
        color: "#9d9d9d"
        font.pixelSize: 24
        font.family: latoRegular.name
    }
}
