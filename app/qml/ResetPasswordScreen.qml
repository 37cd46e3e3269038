import QtQuick 2.15
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// Asks the cloud to mail the password-recovery instructions.
AccountScreen {
    id: resetScreen
    objectName: "ResetPasswordScreen"

    property alias emailField: emailField
    property alias sendButton: sendButton
    // An address pasted with spaces around it is still the address.
    readonly property string email: emailField.text.trim()

    function send() {
        if (email === "" || busy)
            return
        main.screenIndicator.message = qsTr("Resetting password...")
        answerBound.restart()
        cloud_api_manager.callMethod(CloudApiManager.M_RESET_PASSWORD, { "email": email })
    }

    Keys.onPressed: {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            if (main.message)
                closeMessage()
            else
                send()
        } else if (event.key === Qt.Key_Escape) {
            event.accepted = true
            // Leaving while the request runs would leave its busy notice up.
            if (!main.message && !busy)
                main.mainStackView.back("qrc:/qml/LoginScreen.qml")
        }
    }

    Connections {
        target: cloud_api_manager
        enabled: resetScreen.isCurrent
        function onMethodAnswered(name, data) {
            if (name !== CloudApiManager.M_RESET_PASSWORD || !answerBound.running)
                return
            answerBound.stop()
            main.screenIndicator.message = ""
            if (data.result === CloudApiManager.M_SUCCESS) {
                main.mainStackView.back("qrc:/qml/LoginScreen.qml")
                resetScreen.showMessage(qsTr("Password recovery instruction was sent to your email"))
            } else {
                resetScreen.showMessage(CloudText.message(data.message))
            }
        }
    }

    // The cloud client drops, without any answer, a call made while another
    // one of the program still runs: the wait ends here at the latest.
    Timer {
        id: answerBound
        objectName: "answerBound"
        interval: 75000
        onTriggered: {
            main.screenIndicator.message = ""
            resetScreen.showMessage(qsTr("Please check your Internet connection"))
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: resetScreen.compact ? 8 : Math.max(8, (resetScreen.height - height) / 2)
        spacing: Theme.spacingNormal

        AccountTitle { text: qsTr("Password Recovery") }
        Item { width: 1; height: resetScreen.compact ? 0 : 20 }
        // A label sits close to its own field.
        Column {
            spacing: Theme.spacingTiny
            AccountLabel { text: qsTr("Email:") }
            AccountTextField {
                id: emailField
                objectName: "emailField"
                focus: true
                input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                // The button shows no focus, so Tab stays in the one field
                // (Return sends, as on the other account screens).
                KeyNavigation.tab: emailField
                KeyNavigation.backtab: emailField
            }
        }
        Item { width: 1; height: resetScreen.compact ? 0 : 10 }
        ZDButton {
            id: sendButton
            objectName: "sendButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 520
            height: 46
            textButton: qsTr("Send me Email")
            enabled: resetScreen.email !== ""
            opacity: enabled ? 1 : 0.5
            onClicked: resetScreen.send()
        }
    }
}
