import QtQuick 2.15
import "ui"

// Stand-in for the page "Camera settings" until it is built.
StandInPage {
    objectName: "SettingsCameraScreen"
    title: loadAboutScreen ? "About Camera" : "Camera settings"

    property var idCamera
    property string phoneId: ""
    property bool event: false
    property bool isAvailable: false
    property bool loadAboutScreen: false
}
