import QtQuick 2.15
import QtQuick.Window 2.15
import CppImport 1.0
import "ui"
import "Gallery/ShownAsWritten.js" as ShownAsWritten

// Registers a new cloud account. The password sent is the confirmation's
// text, after both were checked to be equal.
FocusScope {
    id: createScreen
    objectName: "CreateAccountScreen"

    // A screen the stack has replaced may outlive its place for a while (a
    // replace during the slide-in): from then on it acts on nothing.
    readonly property bool isCurrent: !replaced
    property bool shown: false
    property bool replaced: false
    Connections {
        target: main.stackViewRoot
        function onCurrentItemChanged() {
            if (main.stackViewRoot.currentItem === createScreen)
                createScreen.shown = true
            else if (createScreen.shown)
                createScreen.replaced = true
        }
    }
    readonly property bool busy: main.screenIndicator.message !== ""
    readonly property bool canCreate: emailField.text !== "" && passwordField.text !== "" && confirmField.text !== ""
    readonly property bool compact: Screen.desktopAvailableHeight < 700

    property alias emailField: emailField
    property alias passwordField: passwordField
    property alias confirmField: confirmField
    property alias mismatchMark: mismatchMark
    property alias createButton: createButton

    // The cloud's words as written, never as markup (the box renders markup).
    function showMessage(text) {
        var plain = text === undefined || text === null ? "" : String(text)
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": ShownAsWritten.message(plain) })
    }
    function closeMessage() {
        if (main.messageShower.item && main.messageShower.item.close)
            main.messageShower.item.close()
        else
            main.messageShower.source = ""
    }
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
        main.screenIndicator.message = "Create account..."
        answerBound.restart()
        cloud_api_manager.callMethod(CloudApiManager.M_CREATE_ACCOUNT,
                                     { "email": emailField.text, "password": confirmField.text })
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
                createScreen.showMessage("Please confirm your email address")
            } else if (data.result === CloudApiManager.M_ERROR) {
                createScreen.showMessage(data.message)
                passwordField.text = ""
                confirmField.text = ""
            } else {
                // No answer in time: the account may or may not exist, so
                // the fields stay for another try.
                createScreen.showMessage(data.message ? data.message : "Please check your Internet connection")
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
            createScreen.showMessage("Please check your Internet connection")
        }
    }

    Rectangle {
        anchors.fill: parent
        color: "#f8f8f8"
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: createScreen.compact ? 8 : Math.max(8, (createScreen.height - height) / 2)
        spacing: 10

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Create Your Zelvo Desk account"
            textFormat: Text.PlainText
            font.pixelSize: 25
            font.family: latoBold.name
            color: "#4e4e4e"
        }
        Item { width: 1; height: createScreen.compact ? 0 : 20 }
        // A label sits close to its own field.
        Column {
            spacing: 4
            Text {
                text: "Email:"
                textFormat: Text.PlainText
                font.pixelSize: 16
                font.family: latoRegular.name
                color: "#4e4e4e"
            }
            AccountTextField {
                id: emailField
                objectName: "emailField"
                focus: true
                input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                KeyNavigation.tab: passwordField
            }
        }
        Column {
            spacing: 4
            Text {
                text: "Password:"
                textFormat: Text.PlainText
                font.pixelSize: 16
                font.family: latoRegular.name
                color: "#4e4e4e"
            }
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
            spacing: 4
            Text {
                text: "Confirm:"
                textFormat: Text.PlainText
                font.pixelSize: 16
                font.family: latoRegular.name
                color: "#4e4e4e"
            }
            AccountTextField {
                id: confirmField
                objectName: "confirmField"
                echoMode: TextInput.Password
                onTextChanged: mismatchMark.visible = false
                KeyNavigation.tab: emailField
                KeyNavigation.backtab: passwordField
                Text {
                    id: mismatchMark
                    objectName: "mismatchMark"
                    visible: false
                    anchors.left: parent.right
                    anchors.leftMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Incorrect password"
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.family: latoRegular.name
                    color: "#e02b2b"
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
            textButton: "Create Account"
            enabled: createScreen.canCreate
            opacity: enabled ? 1 : 0.5
            onClicked: createScreen.create()
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            Text {
                text: "Already have an account?"
                textFormat: Text.PlainText
                font.pixelSize: 16
                font.family: latoRegular.name
                color: "#8a8a8a"
            }
            AccountLink {
                objectName: "logInLink"
                text: "Log in."
                onClicked: createScreen.backToLogin()
            }
        }
        AccountLegalNotice {
            anchors.horizontalCenter: parent.horizontalCenter
        }
    }
}
