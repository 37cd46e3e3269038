import QtQuick 2.15
import "../ui"

// Shares a photo to the file-sharing platform, with its title as caption.
Rectangle {
    id: screen
    objectName: "UploadPhotoScreen"
    property string pathToVideo: ""
    property bool forceStop: false
    property bool uploading: false
    readonly property bool shareEnabled: facebookRow.rememberMe && titleField.text.trim() !== ""
                                         && !uploaderItem.visible
    property alias titleField: titleField
    property alias facebookRow: facebookRow
    property alias uploaderItem: uploaderItem
    color: Theme.background

    function close() { main.loaderSettingsScreen.source = "" }
    function share() {
        if (!shareEnabled)
            return
        forceStop = false
        uploaderItem.visible = true
        upload_video_manager.uploadPhoto(pathToVideo, titleField.text)
        uploading = true
    }
    function stop() {
        uploaderItem.visible = false
        forceStop = true
        if (uploading)
            upload_video_manager.stopUploadPhoto()
    }

    Component.onCompleted: social_network_manager.openFaceBookWebView(false)
    Component.onDestruction: social_network_manager.closeWebView()
    focus: true
    Keys.onEscapePressed: { if (!uploaderItem.visible) close() }
    SignInFailures { enabled: screen.visible }

    Connections {
        target: upload_video_manager
        function onPhotoUploaded(success, data) {
            if (!screen.uploading)
                return
            screen.uploading = false
            if (!screen.forceStop) {
                if (success)
                    main.messageShower.setSource("qrc:/qml/ui/SnapshotLink.qml", { "urlSnapShot": data })
                else
                    main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": data })
            }
            screen.forceStop = false
            main.screenIndicator.message = ""
            uploaderItem.visible = false
            screen.close()
        }
    }

    MouseArea { anchors.fill: parent }
    ShareHeader {
        id: header
        width: parent.width
        title: qsTr("Share Photo")
        onCloseClicked: screen.close()
    }
    Column {
        anchors.top: header.bottom
        anchors.topMargin: Theme.spacingExtraWide
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Theme.spacingNormal
        Text {
            text: qsTr("Photo Title:")
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoBold.name
        }
        ShareTextField {
            id: titleField
            objectName: "titleField"
            filtered: false
            placeholderText: qsTr("Enter Photo Name")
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
        Item { width: 1; height: 8 }
        ZDButton {
            objectName: "shareButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: qsTr("Share Photo")
            enabled: screen.shareEnabled
            opacity: enabled ? 1 : 0.5
            onClicked: screen.share()
        }
    }
    // Over the whole screen, header included: only its Stop reacts.
    Item {
        id: uploaderItem
        objectName: "uploaderItem"
        anchors.fill: parent
        visible: false
        z: 10
        Rectangle { anchors.fill: parent; color: Theme.black; opacity: 0.4 }
        MouseArea { anchors.fill: parent }
        Rectangle {
            anchors.centerIn: parent
            width: 360
            height: 200
            radius: 6
            border.color: Theme.accent
            Column {
                anchors.centerIn: parent
                spacing: Theme.spacingLarge
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("Uploading photo...")
                    color: Theme.text
                    font.pixelSize: Theme.textNormal
                    font.family: latoRegular.name
                }
                ZDIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    running: uploaderItem.visible
                }
                ZDButton {
                    kind: "secondary"
                    objectName: "stopButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    textButton: qsTr("Stop process")
                    onClicked: screen.stop()
                }
            }
        }
    }
}
