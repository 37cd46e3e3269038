import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// Shares a video: its title and description, and the accounts it goes to.
Rectangle {
    id: screen
    objectName: "DescriptionScreen"
    property string pathToVideo: ""
    readonly property real facebookLimit: 1.75 * 1024 * 1024 * 1024
    readonly property bool shareEnabled: (facebookRow.rememberMe || youtubeRow.rememberMe)
                                         && titleField.text.trim() !== "" && descriptionField.text.trim() !== ""
    property alias titleField: titleField
    property alias descriptionField: descriptionField
    property alias facebookRow: facebookRow
    property alias youtubeRow: youtubeRow
    property alias shareButton: shareButton
    color: Theme.background

    function close() { main.loaderSettingsScreen.source = "" }
    function share() {
        if (!shareEnabled)
            return
        if (facebookRow.rememberMe && gallery_manager.getSizeFile(pathToVideo) > facebookLimit) {
            main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", {
                "message": qsTr("Facebook supports uploading videos that are up to 1.75GB and 45 minutes long.") })
            return
        }
        main.loaderSettingsScreen.setSource("qrc:/qml/ShareVideo/ProgressUploadScreen.qml", {
            "uploadFacebook": facebookRow.rememberMe,
            "uploadYoutube": youtubeRow.rememberMe,
            "pathToVideo": pathToVideo,
            "title": titleField.text,
            "description": descriptionField.text })
    }

    Component.onCompleted: social_network_manager.openFaceBookWebView(false)
    Component.onDestruction: social_network_manager.closeWebView()
    focus: true
    Keys.onEscapePressed: close()

    MouseArea { anchors.fill: parent }
    SignInFailures { enabled: screen.visible }
    ShareHeader {
        id: header
        width: parent.width
        title: qsTr("Share Video")
        onCloseClicked: screen.close()
    }
    Column {
        anchors.top: header.bottom
        anchors.topMargin: Theme.spacingExtraWide
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Theme.spacingNormal
        Text {
            text: qsTr("Video Title:")
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoBold.name
        }
        ShareTextField {
            id: titleField
            objectName: "titleField"
            placeholderText: qsTr("Enter Video Name")
            maximumLength: 100
        }
        Text {
            text: qsTr("Video Description:")
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoBold.name
        }
        ShareTextArea {
            id: descriptionField
            objectName: "descriptionField"
            maximumLength: 5000
        }
        Item { width: 1; height: 8 }
        AccountRow {
            id: facebookRow
            objectName: "facebookRow"
            platform: "Facebook"
            logo: "f"
            logoColor: Theme.facebookBlue
            token: social_network_manager.facebookAccessToken
            accountName: social_network_manager.facebookName
            loading: social_network_manager.loading
            onConnectClicked: social_network_manager.openFaceBookWebView(true)
        }
        AccountRow {
            id: youtubeRow
            objectName: "youtubeRow"
            platform: "Google"
            logo: "\u25b6"
            logoColor: Theme.youtubeRed
            token: social_network_manager.googleAccessToken
            accountName: social_network_manager.googleName
            loading: social_network_manager.loading
            onConnectClicked: social_network_manager.openGoogleWebView(true)
        }
        Item { width: 1; height: 8 }
        ZDButton {
            id: shareButton
            objectName: "shareButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: qsTr("Share Video")
            enabled: screen.shareEnabled
            opacity: enabled ? 1 : 0.5
            onClicked: screen.share()
        }
    }
}
