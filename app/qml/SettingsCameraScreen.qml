import QtQuick 2.15
import "ui"

// Stand-in for the page "Camera settings" until it is built.
StandInPage {
    objectName: "SettingsCameraScreen"
    title: loadAboutScreen ? "About Camera" : "Camera settings"
    summary: loadAboutScreen
             ? qsTr("Here you will see the camera's model, serial number and firmware. This page is not ready yet.")
             : qsTr("Here you will set up the camera: its name, picture, sound, recording and network. This page is not ready yet.")

    property var idCamera
    property string phoneId: ""
    property bool event: false
    property bool isAvailable: false
    property bool loadAboutScreen: false
    property string adbId: ""
    property bool usbMode: false
}
