import QtQuick 2.15

// A network's password: the chosen network (or a name field for one typed
// by hand), the password, "Show password" and "Connect to Wi-Fi".
Rectangle {
    id: form
    // Empty: the network's name is typed.
    property string chosenName: ""
    property bool typedName: chosenName === ""
    property alias nameField: nameField
    property alias passwordField: passwordField
    property alias connectButton: connectButton
    property alias changeButton: changeButton
    property bool connectEnabled: true
    signal connectClicked()
    signal changeNetwork()
    readonly property string networkName: typedName ? nameField.text : chosenName
    color: Theme.background

    Column {
        x: 40; y: 24
        width: parent.width - 80
        spacing: Theme.spacingLarge
        Text {
            text: form.typedName ? qsTr("Enter Wi-Fi Network") : qsTr("Select Wi-Fi Network")
            color: Theme.text
            font.pixelSize: Theme.textHeadline
            font.family: latoRegular.name
        }
        Text {
            text: form.typedName ? qsTr("Network Name:") : qsTr("Network:")
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoBold.name
        }
        WiFiButtonDelegate {
            visible: !form.typedName
            enabled: false
            width: 520
            name: form.chosenName
            locked: true
        }
        AccountTextField {
            id: nameField
            objectName: "nameField"
            visible: form.typedName
            focus: form.typedName
            placeholder: qsTr("Network Name")
        }
        ZDButton {
            id: changeButton
            objectName: "changeButton"
            kind: "secondary"
            visible: !form.typedName
            textButton: qsTr("Change Network")
            onClicked: form.changeNetwork()
        }
        Text {
            text: qsTr("Password:")
            color: Theme.text
            font.pixelSize: Theme.textNormal
            font.family: latoBold.name
        }
        AccountTextField {
            id: passwordField
            objectName: "passwordField"
            focus: !form.typedName
            echoMode: showBox.checked ? TextInput.Normal : TextInput.Password
            placeholder: qsTr("Password")
        }
        Row {
            spacing: Theme.spacingSmall
            Rectangle {
                id: showBox
                objectName: "showPassword"
                property bool checked: false
                width: 18; height: 18; radius: 3
                border.color: Theme.checkBorder
                color: checked ? Theme.info : Theme.white
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: showBox.checked = !showBox.checked
                }
            }
            Text {
                text: qsTr("Show password")
                color: Theme.text
                font.pixelSize: Theme.textNormal
                font.family: latoRegular.name
            }
        }
        ZDButton {
            id: connectButton
            objectName: "connectButton"
            textButton: qsTr("Connect to Wi-Fi")
            enabled: form.connectEnabled
            onClicked: form.connectClicked()
        }
    }
}
