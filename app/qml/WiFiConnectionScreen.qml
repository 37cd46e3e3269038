import QtQuick 2.15

// Stand-in for the Wi-Fi set-up of a camera attached over USB until it is
// built: it carries the page's name and arguments; the header's back button
// and Escape return to the camera search.
Rectangle {
    id: wifiScreen
    objectName: "WiFiConnectionScreen"
    color: "#f8f8f8"
    focus: true

    property string adbId: ""
    property string phoneId: ""

    function back() { main.mainStackView.back("qrc:/qml/FindCameraScreen.qml") }

    Keys.onEscapePressed: back()
    Connections {
        target: main
        function onBackClicked() { wifiScreen.back() }
    }

    Text {
        anchors.centerIn: parent
        text: "Wi-Fi set-up"
        color: "#9d9d9d"
        font.pixelSize: 24
        font.family: latoRegular.name
    }
}
