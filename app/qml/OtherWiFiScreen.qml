import QtQuick 2.15
import "ui"

// A network typed by hand for a new camera.
WiFiPasswordForm {
    id: screen
    objectName: "OtherWiFiScreen"
    focus: true

    property string adbId: ""
    property string phoneId: ""
    property alias currentBlePassword: chain.currentBlePassword

    connectEnabled: nameField.text !== ""

    function connectNow() { chain.connect(nameField.text, passwordField.text) }
    function backToList() {
        main.mainStackView.back("qrc:/qml/WiFiConnectionScreen.qml", { "adbId": adbId, "phoneId": phoneId })
    }

    Component.onCompleted: nameField.forceActiveFocus()
    onConnectClicked: connectNow()

    Keys.onPressed: {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (main.messageShower.source != "")
                main.messageShower.item.close()
            else if (passwordField.text !== "" && main.screenIndicator.message === "")
                connectNow()
            event.accepted = true
        } else if (event.key === Qt.Key_Escape) {
            if (main.screenIndicator.message === "")
                backToList()
            event.accepted = true
        }
    }
    Connections {
        target: main
        function onBackClicked() { screen.backToList() }
    }
    WiFiAddChain {
        id: chain
        passwordField: screen.passwordField
    }
}
