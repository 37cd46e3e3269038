import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// A new broadcast on the video platform: its name, description, privacy
// and quality.
Rectangle {
    id: screen
    objectName: "YoutubeStreamingScreen"
    property int privacy: 1
    readonly property bool startEnabled: !social_network_manager.loading && nameField.text.trim() !== ""
                                         && descriptionField.text.trim() !== ""
    property alias nameField: nameField
    property alias descriptionField: descriptionField
    property alias quality: quality
    property alias startButton: startButton
    color: Theme.background

    function close() { main.youtubeStreamingLoader.source = "" }
    function start() {
        if (!startEnabled)
            return
        if (social_network_manager.googleAccessToken === "") {
            social_network_manager.openGoogleWebView(true)
            return
        }
        var name = nameField.text
        var description = descriptionField.text
        var chosenPrivacy = privacy
        var row = quality.row
        var player = main.glitem1
        player.stopRender()
        close()
        main.startLiveStream()
        live_stream_manager.startLiveBroadcasts(name, description, chosenPrivacy, row)
        player.isYoutubeStreaming = true
    }

    MouseArea { anchors.fill: parent }
    SignInFailures { enabled: screen.visible }
    ShareHeader {
        id: header
        width: parent.width
        title: qsTr("Youtube Streaming")
        onCloseClicked: screen.close()
    }
    Column {
        anchors.top: header.bottom
        anchors.topMargin: Theme.spacingWide
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Theme.spacingNormal
        Text {
            text: qsTr("Streaming Name:")
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoBold.name
        }
        ShareTextField {
            id: nameField
            objectName: "nameField"
            placeholderText: qsTr("  Enter Streaming Name")
            maximumLength: 100
        }
        Text {
            text: qsTr("Streaming Description:")
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoBold.name
        }
        ShareTextArea {
            id: descriptionField
            objectName: "descriptionField"
            height: 100
            maximumLength: 5000
        }
        Text {
            text: qsTr("Privacy:")
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoBold.name
        }
        Row {
            spacing: 18
            Repeater {
                model: [qsTr("Public"), qsTr("Private"), qsTr("Unlisted")]
                RadioButton {
                    objectName: "privacy" + (index + 1)
                    text: modelData
                    checked: screen.privacy === index + 1
                    onClicked: screen.privacy = index + 1
                }
            }
        }
        QualitySlider { id: quality }
        ZDButton {
            id: startButton
            objectName: "startButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: "\u25b6 " + qsTr("Start Streaming")
            enabled: screen.startEnabled
            opacity: enabled ? 1 : 0.5
            onClicked: screen.start()
        }
    }
}
