import QtQuick 2.15
import "../ui"

// The password of a locked network for an account camera on USB.
WiFiPasswordForm {
    id: screen
    objectName: "WiFiPassInputUSB"
    focus: true

    property string name: ""
    property bool locked: true
    property int level: -100
    property string adbId: ""
    property string blePassword: ""
    property var cameraId: 0

    chosenName: name
    connectEnabled: passwordField.text !== "" && main.screenIndicator.message === ""
    changeButton.enabled: main.screenIndicator.message === ""

    function connectNow() { chain.connect(name, passwordField.text) }
    function backToList() {
        rootSettings.subScreenLoader.setSource("qrc:/qml/SettingsItems/WiFiConnectionUSB.qml",
            { "adbId": adbId, "blePassword": blePassword, "cameraId": cameraId })
    }

    Component.onCompleted: passwordField.forceActiveFocus()
    onConnectClicked: connectNow()
    onChangeNetwork: backToList()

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
