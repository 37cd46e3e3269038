import QtQuick 2.15
import "../ui"

// The end of a video upload: the links of the published video.
Rectangle {
    id: screen
    objectName: "FinishUploadScreen"
    property string urlVideoFacebook: ""
    property string urlVideoYoutube: ""
    color: Theme.background

    function finish() {
        main.loaderSettingsScreen.source = ""
        main.mainStackView.open("qrc:/qml/Gallery/GalleryScreen.qml")
    }
    Component.onCompleted: {
        urlVideoFacebook = upload_video_manager.getUrlFacebook()
        urlVideoYoutube = upload_video_manager.getUrlYoutube()
        console.log("url facebook " + urlVideoFacebook)
        console.log("url youtube " + urlVideoYoutube)
    }
    focus: true
    Keys.onEscapePressed: finish()

    MouseArea { anchors.fill: parent }
    ShareHeader {
        id: header
        width: parent.width
        title: qsTr("Share Video")
        onCloseClicked: screen.finish()
    }
    Column {
        anchors.centerIn: parent
        spacing: Theme.spacingEdge
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "\u2714"
            color: Theme.accent
            font.pixelSize: Theme.textUploadDoneGlyph
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Finish")
            color: Theme.text
            font.pixelSize: Theme.textTitle
            font.family: latoBold.name
        }
        LinkRow {
            objectName: "facebookLink"
            visible: screen.urlVideoFacebook !== ""
            link: screen.urlVideoFacebook
            logo: "f"
            logoColor: Theme.facebookBlue
        }
        LinkRow {
            objectName: "youtubeLink"
            visible: screen.urlVideoYoutube !== ""
            link: screen.urlVideoYoutube
            logo: "\u25b6"
            logoColor: Theme.youtubeRed
        }
        ZDButton {
            objectName: "finishButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: qsTr("Finish")
            onClicked: screen.finish()
        }
    }
}
