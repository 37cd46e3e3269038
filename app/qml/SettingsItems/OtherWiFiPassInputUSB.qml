import QtQuick 2.15
import "../ui"

// A network typed by hand for an account camera on USB.
WiFiPasswordForm {
    id: screen
    objectName: "OtherWiFiPassInputUSB"
    focus: true

    property string adbId: ""
    property string blePassword: ""
    property var cameraId: 0

    connectEnabled: nameField.text !== ""

    function connectNow() { chain.connect(nameField.text, passwordField.text) }
    function backToList() {
        rootSettings.subScreenLoader.setSource("qrc:/qml/SettingsItems/WiFiConnectionUSB.qml",
            { "adbId": adbId, "blePassword": blePassword, "cameraId": cameraId })
    }

    Component.onCompleted: nameField.forceActiveFocus()
    onConnectClicked: connectNow()

    Keys.onPressed: {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (main.messageShower.source != "")
                main.messageShower.item.close()
            else if (passwordField.text !== "" && main.screenIndicator.message === "")
                connectNow()
        } else if (event.key === Qt.Key_Escape && main.screenIndicator.message === "") {
            backToList()
        }
        event.accepted = true
    }
    Connections {
        target: main
        function onBackClicked() { screen.backToList() }
    }
    WiFiUsbChain {
        id: chain
        blePassword: screen.blePassword
        cameraId: screen.cameraId
        passwordField: screen.passwordField
    }
}
