import QtQuick 2.15
import QtQuick.Controls 2.15
import "../ui"

// One platform of a share screen: "Connect to" while not signed in; once
// signed in, the account and a check box that makes it a target.
Item {
    id: row
    property string platform: ""    // "Facebook" or "Google"
    property string logo: ""        // the platform's mark
    property color logoColor: Theme.text
    property string token: ""
    property string accountName: ""
    property bool loading: false
    property bool rememberMe: false
    readonly property bool signedIn: token !== ""
    signal connectClicked()
    width: Theme.shareColumnWidth
    height: 46

    Text {
        id: mark
        anchors.verticalCenter: parent.verticalCenter
        text: row.logo
        color: row.logoColor
        font.pixelSize: Theme.textDisplayLarge
        font.bold: true
    }
    Rectangle {
        objectName: "connectButton"
        visible: !row.signedIn
        enabled: !row.loading
        opacity: enabled ? 1 : 0.5
        anchors.left: mark.right
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 220
        height: 40
        radius: 4
        border.color: Theme.fieldBorder
        Text {
            anchors.centerIn: parent
            text: qsTr("Connect to %1").arg(row.platform === "Google" ? "YouTube" : row.platform)
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoRegular.name
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: row.connectClicked()
        }
    }
    Text {
        objectName: "accountText"
        visible: row.signedIn
        anchors.left: mark.right
        anchors.leftMargin: 14
        anchors.right: box.left
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideRight
        textFormat: Text.StyledText
        // The account's name is the platform's text: escaped, never markup.
        text: "<b>" + qsTr("%1 Account:").arg(row.platform) + "</b> " + row.accountName.replace(/&/g, "&amp;")
              .replace(/</g, "&lt;").replace(/>/g, "&gt;")
        color: Theme.text
        font.pixelSize: Theme.textNormal
        font.family: latoRegular.name
    }
    CheckBox {
        id: box
        objectName: "targetBox"
        visible: row.signedIn
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        checked: row.rememberMe
        onToggled: row.rememberMe = checked
    }
}
