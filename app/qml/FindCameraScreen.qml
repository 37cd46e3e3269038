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

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 560)
        spacing: 16
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "Add Zelvo"
            color: "#5e5e5e"
            font.pixelSize: 24
            font.family: latoRegular.name
        }
        Text {
            objectName: "standInSummary"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: qsTr("Here you will add a new camera: the program finds it on your network or over USB, connects it to Wi-Fi and adds it to your account. This page is not ready yet; the back button or Escape returns to your cameras.")
            color: "#9d9d9d"
            font.pixelSize: 16
            font.family: latoRegular.name
        }
    }
}
