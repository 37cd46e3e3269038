import QtQuick 2.15
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// Registers a new cloud account. The password sent is the confirmation's
// text, after both were checked to be equal.
AccountScreen {
    id: createScreen
    objectName: "CreateAccountScreen"

    // An address pasted with spaces around it is still the address.
    readonly property string email: emailField.text.trim()
    readonly property bool canCreate: email !== "" && passwordField.text !== "" && confirmField.text !== ""

    property alias emailField: emailField
    property alias passwordField: passwordField
    property alias confirmField: confirmField
    property alias mismatchMark: mismatchMark
    property alias createButton: createButton

    function backToLogin() {
        main.mainStackView.back("qrc:/qml/LoginScreen.qml")
    }
    function create() {
        if (!canCreate || busy)
            return
        if (passwordField.text !== confirmField.text) {
            mismatchMark.visible = true
            return
        }
        main.screenIndicator.message = qsTr("Create account...")
        answerBound.restart()
        cloud_api_manager.callMethod(CloudApiManager.M_CREATE_ACCOUNT,
                                     { "email": email, "password": confirmField.text })
    }

    Keys.onPressed: {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            if (main.message)
                closeMessage()
            else
                create()
        } else if (event.key === Qt.Key_Escape) {
            event.accepted = true
            if (!busy)
                backToLogin()
        }
    }

    Connections {
        target: cloud_api_manager
        enabled: createScreen.isCurrent
        function onMethodAnswered(name, data) {
            if (name !== CloudApiManager.M_CREATE_ACCOUNT || !answerBound.running)
                return
            answerBound.stop()
            main.screenIndicator.message = ""
            if (data.result === CloudApiManager.M_SUCCESS) {
                createScreen.backToLogin()
                createScreen.showMessage(qsTr("Please confirm your email address"))
            } else if (data.result === CloudApiManager.M_ERROR) {
                createScreen.showMessage(CloudText.message(data.message))
                passwordField.text = ""
                confirmField.text = ""
            } else {
                // No answer in time: the account may or may not exist, so
                // the fields stay for another try.
                createScreen.showMessage(data.message ? CloudText.message(data.message) : qsTr("Please check your Internet connection"))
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
            createScreen.showMessage(qsTr("Please check your Internet connection"))
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: createScreen.compact ? 8 : Math.max(8, (createScreen.height - height) / 2)
        spacing: Theme.spacingNormal

        AccountTitle { text: qsTr("Create Your Zelvo Desk account") }
        Item { width: 1; height: createScreen.compact ? 0 : 20 }
        // A label sits close to its own field.
        Column {
            spacing: Theme.spacingTiny
            AccountLabel { text: qsTr("Email:") }
            AccountTextField {
                id: emailField
                objectName: "emailField"
                focus: true
                input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                KeyNavigation.tab: passwordField
            }
        }
        Column {
            spacing: Theme.spacingTiny
            AccountLabel { text: qsTr("Password:") }
            AccountTextField {
                id: passwordField
                objectName: "passwordField"
                echoMode: TextInput.Password
                onTextChanged: mismatchMark.visible = false
                KeyNavigation.tab: confirmField
                KeyNavigation.backtab: emailField
            }
        }
        Column {
            spacing: Theme.spacingTiny
            AccountLabel { text: qsTr("Confirm:") }
            AccountTextField {
                id: confirmField
                objectName: "confirmField"
                echoMode: TextInput.Password
                onTextChanged: mismatchMark.visible = false
                KeyNavigation.tab: emailField
                KeyNavigation.backtab: passwordField
                AccountErrorMark {
                    id: mismatchMark
                    objectName: "mismatchMark"
                    text: qsTr("Passwords do not match")
                }
            }
        }
        Item { width: 1; height: createScreen.compact ? 0 : 10 }
        ZDButton {
            id: createButton
            objectName: "createButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 520
            height: 46
            textButton: qsTr("Create Account")
            enabled: createScreen.canCreate
            opacity: enabled ? 1 : 0.5
            onClicked: createScreen.create()
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            Text {
                text: qsTr("Already have an account?")
                textFormat: Text.PlainText
                font.pixelSize: Theme.textNormal
                font.family: latoRegular.name
                color: Theme.accountNoteText
            }
            AccountLink {
                objectName: "logInLink"
                text: qsTr("Log in.")
                onClicked: createScreen.backToLogin()
            }
        }
        AccountLegalNotice {
            anchors.horizontalCenter: parent.horizontalCenter
        }
    }
}
