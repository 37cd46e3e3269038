import QtQuick 2.15
import CppImport 1.0
import "../ui"

// The running video upload: which platform, how far, and a way to stop.
Rectangle {
    id: screen
    objectName: "ProgressUploadScreen"
    property bool uploadFacebook: false
    property bool uploadYoutube: false
    property string pathToVideo: ""
    property string title: ""
    property string description: ""
    readonly property bool running: upload_video_manager.state === UploadVideoManager.INIT_UPLOAD
                                    || upload_video_manager.state === UploadVideoManager.UPLOADING
    readonly property string statusText: upload_video_manager.type === UploadVideoManager.UPLOAD_TO_FACEBOOK
                                         ? qsTr("Uploading video on Facebook...")
                                         : upload_video_manager.type === UploadVideoManager.UPLOAD_TO_YOUTUBE
                                           ? qsTr("Uploading video on YouTube...") : ""
    // Set once the screen has left: later answers are another upload's.
    property bool done: false
    color: Theme.background

    function leave() {
        done = true
        main.loaderSettingsScreen.source = ""
    }
    function stop() {
        if (done)
            return
        upload_video_manager.cancelUploadVideo()
        leave()
        main.mainStackView.open("qrc:/qml/Gallery/GalleryScreen.qml")
    }

    Component.onCompleted: {
        main.glitem1.write360MetaData(pathToVideo)
        upload_video_manager.uploadVideo(pathToVideo, title, description, uploadFacebook, uploadYoutube)
    }
    Connections {
        target: upload_video_manager
        function onUploadFinished() {
            if (screen.done)
                return
            screen.done = true
            main.loaderSettingsScreen.setSource("qrc:/qml/ShareVideo/FinishUploadScreen.qml")
        }
        function onUploadError(message) {
            if (screen.done)
                return
            console.log("[ProgressUploadScreen]: upload failed: " + message)
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": message })
            screen.leave()
        }
    }

    MouseArea { anchors.fill: parent }
    ShareHeader {
        id: header
        width: parent.width
        title: qsTr("Share Video")
        onCloseClicked: screen.stop()
    }
    Column {
        anchors.centerIn: parent
        spacing: Theme.spacingEdge
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "\u2601\u2191"
            color: Theme.accent
            font.pixelSize: Theme.textUploadGlyph
        }
        Text {
            objectName: "statusText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: screen.statusText
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoRegular.name
        }
        Rectangle {
            objectName: "progressTrack"
            width: Theme.shareColumnWidth
            height: 5
            radius: 2
            color: Theme.progressTrack
            Rectangle {
                objectName: "progressFill"
                height: parent.height
                radius: 2
                color: Theme.accent
                width: Theme.shareColumnWidth * upload_video_manager.progress / 100
                Behavior on width {
                    enabled: screen.running
                    NumberAnimation { duration: 300 }
                }
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: upload_video_manager.progress + " %"
            color: Theme.hintText
            font.pixelSize: Theme.textBody
            font.family: latoRegular.name
        }
        ZDButton {
            kind: "secondary"
            objectName: "stopButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: qsTr("Stop Process")
            onClicked: screen.stop()
        }
    }
}
