import QtQuick 2.15
import CppImport 1.0

// A thumbnail from its local copy: the picture's own cacher shows a cached
// file at once, or the camera's older thumbnail while the new one downloads.
// Until a file is shown, a drawn "no preview" stands in for it.
Image {
    id: rootCachedImage

    property int cameraId: -1
    property string imageSource: ""
    // True while nothing but the drawn stand-in is shown.
    readonly property bool noPreview: status !== Image.Ready

    // Decoded at the size shown: a list of full-size camera pictures
    // would otherwise hold each one whole in memory, and scaled smoothly.
    smooth: true
    asynchronous: true
    sourceSize.width: width
    sourceSize.height: height

    // The id and the address come from one model entry in no fixed order:
    // the cache is asked once both are set, then on every new address.
    property bool ready: false
    function ask() {
        // An entry without a picture asks for nothing.
        if (ready && imageSource !== "")
            imageCacher.checkImageUrl(imageSource, cameraId)
    }
    onImageSourceChanged: {
        if (imageSource === "")
            source = ""
        ask()
    }
    Component.onCompleted: {
        ready = true
        ask()
    }

    ImageCacher {
        id: imageCacher
        onShowImage: rootCachedImage.source = url
    }

    Rectangle {
        objectName: "noPreview"
        anchors.fill: parent
        visible: rootCachedImage.noPreview
        color: Theme.noPreviewBackground
        Column {
            anchors.centerIn: parent
            spacing: Theme.spacingTiny
            // A camera body with its two lenses.
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 44
                height: 26
                radius: 13
                color: Theme.noPreviewCamera
                Row {
                    anchors.centerIn: parent
                    spacing: Theme.spacingSmall
                    Repeater {
                        model: 2
                        Rectangle { width: 12; height: 12; radius: 6; color: Theme.noPreviewBackground }
                    }
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("No preview")
                color: Theme.hintText
                font.pixelSize: Theme.textCaption
                font.family: latoRegular.name
            }
        }
    }
}
