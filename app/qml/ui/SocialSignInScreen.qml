import QtQuick 2.15

// While the web browser has a sign-in to a video platform: says so, shows
// the address to open when no browser took it, and lets the user give up.
Item {
    id: screen
    objectName: "SocialSignInScreen"
    visible: social_network_manager.browserSignIn
    enabled: visible
    focus: visible
    // The keys come here while it shows, and go back to the page under it.
    onVisibleChanged: visible ? forceActiveFocus() : Qt.callLater(giveBackKeys)
    function giveBackKeys() {
        if (visible)
            return
        if (main.loaderSettingsScreen.item)
            main.loaderSettingsScreen.item.forceActiveFocus()
        // The stack of screens is hidden under a player page: the page's
        // Escape (leave full screen, go back) needs the keys.
        else if (main.loaderPlayerScreen.source != "")
            main.loaderPlayerScreen.forceActiveFocus()
        else
            main.stackViewRoot.forceActiveFocus()
    }
    Keys.onEscapePressed: social_network_manager.cancelSignIn()

    Rectangle {
        anchors.fill: parent
        color: Theme.black
        opacity: 0.5
        // The backdrop takes the clicks; only Cancel ends the sign-in.
        MouseArea { anchors.fill: parent }
    }
    Rectangle {
        width: 480
        height: column.height + 48
        anchors.centerIn: parent
        radius: 4
        MouseArea { anchors.fill: parent }
        Column {
            id: column
            y: 24
            width: parent.width - 48
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: Theme.spacingLarge
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                text: qsTr("Signing in to %1 continues in your web browser.").arg(social_network_manager.browserSignInName)
                font.pixelSize: Theme.textLarge
                font.family: latoBold.name
                color: Theme.strongText
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                text: social_network_manager.browserOpened
                      ? qsTr("Sign in there and allow Zelvo Desk access; this window goes on by itself afterwards.")
                      : qsTr("No web browser could be opened. Open this address in your web browser:")
                font.pixelSize: Theme.textBody
                font.family: latoRegular.name
                color: Theme.text
            }
            Rectangle {
                visible: !social_network_manager.browserOpened
                width: parent.width
                height: address.contentHeight + 16
                radius: 3
                border.color: Theme.accountFieldBorder
                TextEdit {
                    id: address
                    objectName: "signInAddress"
                    x: 8; y: 8
                    width: parent.width - 16
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    textFormat: TextEdit.PlainText
                    text: social_network_manager.browserSignInUrl
                    font.pixelSize: Theme.textCaption
                    color: Theme.text
                }
            }
            ZDButton {
                objectName: "cancelSignIn"
                kind: "secondary"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 160
                height: 40
                textButton: qsTr("Cancel")
                onClicked: social_network_manager.cancelSignIn()
            }
        }
    }
}
