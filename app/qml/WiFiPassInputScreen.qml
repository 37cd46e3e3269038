import QtQuick 2.15
import "ui"

// The password of the locked network chosen for a new camera.
WiFiPasswordForm {
    id: screen
    objectName: "WiFiPassInputScreen"
    focus: true

    property string name: ""
    property bool locked: true
    property int level: -100
    property string adbId: ""
    property string phoneId: ""
    property alias currentBlePassword: chain.currentBlePassword

    chosenName: name
    connectEnabled: passwordField.text !== ""

    function connectNow() { chain.connect(name, passwordField.text) }
    function backToList() {
        main.mainStackView.back("qrc:/qml/WiFiConnectionScreen.qml", { "adbId": adbId, "phoneId": phoneId })
    }

    Component.onCompleted: passwordField.forceActiveFocus()
    onConnectClicked: connectNow()
    onChangeNetwork: backToList()

    Keys.onPressed: {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (main.messageShower.source != "")
                main.messageShower.item.close()
            else if (passwordField.text !== "")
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
        function onBackClicked() {
            if (main.screenIndicator.message === "")
                screen.backToList()
        }
    }
    WiFiAddChain {
        id: chain
        setsTimeZone: true
        passwordField: screen.passwordField
    }
}
