import QtQuick 2.15

// Stand-in for the cloud recording page until it is built: it takes the
// account summary the header hands it.
Rectangle {
    objectName: "CloudRecordingScreen"
    color: "#f8f8f8"
    property var payment
    property var trial
    property var subscription
    property var cameras
    property var bonus_hours
    property bool onHeader: false
    Text {
        anchors.centerIn: parent
        text: "Cloud recording"
        color: "#9d9d9d"
        font.pixelSize: 24
        font.family: latoRegular.name
    }
}
