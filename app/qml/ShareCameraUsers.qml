import QtQuick 2.15
import "ui"

// Stand-in for the page "Share Camera" until it is built.
StandInPage {
    objectName: "ShareCameraUsers"
    title: "Share Camera"

    property string urlPreview: ""
    property var idCameras
}
