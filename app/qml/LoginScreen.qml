import QtQuick 2.15
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// The first screen: sign in to the cloud account (with the remembered
// account at once, without a click), or look at the public demo cameras.
//
// Signing in is one chain: the two tool downloads, then the token, the
// device information and the camera list from the cloud, one after the
// other; with the list the profile is kept for offline use and the program
// update check runs before the camera list opens. Only a camera list that
// did not come in time falls back to the profile kept on this machine.
AccountScreen {
    id: loginScreen
    objectName: "LoginScreen"

    // Where the chain is: "" idle, "tools", "cloud", "update", "demos".
    property string step: ""
    // The cloud method whose answer the screen waits for (-1: none).
    property int pendingMethod: -1
    // This sign-in runs on the remembered refresh token (no password typed).
    property bool usingRememberedToken: false
    // The account the running sign-in is for: what is typed meanwhile (the
    // busy notice holds only the mouse) does not change it.
    property string chainLogin: ""
    property string chainPassword: ""
    // An address pasted with spaces around it is still the address.
    readonly property string email: emailField.text.trim()
    readonly property bool canSignIn: email !== "" && passwordField.text !== ""
    readonly property string demoHint: {
        var hint = settings_manager.getValue("demoSignInHint")
        return hint === undefined || hint === null ? "" : String(hint)
    }

    property alias emailField: emailField
    property alias passwordField: passwordField
    property alias loginButton: loginButton

    function openCameraList() {
        main.mainStackView.next("qrc:/qml/CameraListScreen.qml")
        main.basicScreen.camListLoad()
    }
    function fail(text) {
        step = ""
        pendingMethod = -1
        main.screenIndicator.message = ""
        showMessage(text)
    }

    // "Log in": the typed account, signed in with its password.
    function logIn() {
        if (!canSignIn || busy || step !== "")
            return
        chainLogin = email
        chainPassword = passwordField.text
        zd_profile_manager.rememberCloudLoginAndPassword(chainLogin, chainPassword)
        zd_profile_manager.setCloudLoginAndPassword(chainLogin, chainPassword)
        usingRememberedToken = false
        main.screenIndicator.message = qsTr("Log in...")
        startChain()
    }
    // The service refused the remembered token: it is dropped, so the next
    // start waits for the password instead of failing again. The login stays.
    function forgetRememberedToken() {
        var login = chainLogin
        zd_profile_manager.logout()
        zd_profile_manager.rememberCloudLoginAndPassword("", "")
        zd_profile_manager.rememberCloudLoginAndPassword(login, "")
    }
    function startChain() {
        step = "tools"
        download_manager.downloadAdb()
    }
    function askToken() {
        step = "cloud"
        call(CloudApiManager.M_GET_ACCESS_TOKEN)
    }
    // Every call is bounded here too: the cloud client drops, without any
    // answer, a call made while another one of the program still runs.
    function call(method, data) {
        pendingMethod = method
        answerBound.restart()
        if (data === undefined)
            cloud_api_manager.callMethod(method)
        else
            cloud_api_manager.callMethod(method, data)
    }
    function showDemos() {
        if (busy || step !== "")
            return
        step = "demos"
        main.screenIndicator.message = qsTr("Load demo list...")
        // No data: an empty text does not convert to the call's map.
        call(CloudApiManager.M_GET_PUBLIC_CAMERA_LIST, {})
    }

    function cameraListAnswered(data) {
        main.screenIndicator.message = ""
        if (data.result === CloudApiManager.M_SUCCESS) {
            zd_profile_manager.setCloudLoginAndPassword(chainLogin, chainPassword)
            zd_profile_manager.saveCurrentProfile()
            step = "update"
            main.screenIndicator.message = qsTr("Checking updates...")
            update_manager.checkAvailableVersion()
            return
        }
        step = ""
        if (data.result === CloudApiManager.M_ERROR) {
            showMessage(CloudText.message(data.message))
            if (data.http_code >= 500)
                openCameraList()
            else
                passwordField.text = ""
            return
        }
        // Time-out: the profile kept on this machine, when the typed
        // password opens it. A remembered sign-in has no typed password to
        // check, so it can only report the cloud's silence.
        if (chainPassword === "") {
            showMessage(data.message ? CloudText.message(data.message) : qsTr("Please check your Internet connection"))
            return
        }
        if (zd_profile_manager.loadLocalProfile(chainLogin, chainPassword)) {
            openCameraList()
            showMessage(qsTr("OFFLINE"))
        } else {
            showMessage(qsTr("Incorrect Username or Password"))
            passwordField.text = ""
        }
    }

    Component.onCompleted: {
        var remembered = zd_profile_manager.getRememberCloudLoginAndPassword()
        var login = remembered && remembered.login ? String(remembered.login) : ""
        emailField.text = login
        if (login !== "" && remembered.hasToken && zd_profile_manager.useRememberedSignIn()) {
            // The refresh token signs in again: no password is kept or shown.
            usingRememberedToken = true
            chainLogin = login
            chainPassword = ""
            main.screenIndicator.message = qsTr("Log in...")
            startChain()
        } else if (login !== "") {
            passwordField.focus = true
        }
    }

    Keys.onPressed: {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            if (main.message)
                closeMessage()
            else
                logIn()
        }
    }

    Connections {
        target: download_manager
        enabled: loginScreen.isCurrent
        function onAdbLoadSuccess() {
            if (loginScreen.step === "tools")
                download_manager.downloadFastBoot()
        }
        function onFastbootLoadSuccess() {
            if (loginScreen.step === "tools")
                loginScreen.askToken()
        }
        function onDownloadError() {
            if (loginScreen.step === "tools")
                loginScreen.askToken()
        }
    }

    Connections {
        target: cloud_api_manager
        enabled: loginScreen.isCurrent
        function onMethodAnswered(name, data) {
            // Only the answer of this screen's own running call: a camera list
            // asked for by the page before signing out must not open it again.
            if (name !== loginScreen.pendingMethod)
                return
            loginScreen.pendingMethod = -1
            answerBound.stop()
            switch (name) {
            case CloudApiManager.M_GET_ACCESS_TOKEN:
                if (data.result === CloudApiManager.M_SUCCESS) {
                    loginScreen.step = "cloud"
                    loginScreen.call(CloudApiManager.M_SET_DEVICE_INFO)
                } else {
                    if (loginScreen.usingRememberedToken && data.result === CloudApiManager.M_ERROR
                            && (data.http_code === 400 || data.http_code === 401))
                        loginScreen.forgetRememberedToken()
                    loginScreen.usingRememberedToken = false
                    loginScreen.fail(CloudText.message(data.message))
                    passwordField.forceActiveFocus()
                }
                break
            case CloudApiManager.M_SET_DEVICE_INFO:
                if (data.result === CloudApiManager.M_SUCCESS) {
                    loginScreen.step = "cloud"
                    loginScreen.call(CloudApiManager.M_GET_CAMERA_LIST)
                } else {
                    loginScreen.fail(CloudText.message(data.message))
                }
                break
            case CloudApiManager.M_GET_CAMERA_LIST:
                loginScreen.cameraListAnswered(data)
                break
            case CloudApiManager.M_GET_PUBLIC_CAMERA_LIST:
                if (data.result !== CloudApiManager.M_SUCCESS)
                    loginScreen.fail(CloudText.message(data.message))
                break
            }
        }
    }

    Connections {
        target: zd_profile_manager
        enabled: loginScreen.isCurrent
        function onPublicCamListGetted() {
            if (loginScreen.step !== "demos")
                return
            loginScreen.step = ""
            main.screenIndicator.message = ""
            main.mainStackView.next("qrc:/qml/DemoListScreen.qml", { "objectName": "DemoListScreenPublic" })
        }
    }

    Connections {
        target: update_manager
        enabled: loginScreen.isCurrent
        function onAvailableVersionChecked() {
            if (loginScreen.step !== "update")
                return
            loginScreen.step = ""
            download_manager.requestAvailableFirmware()
            main.screenIndicator.message = ""
            loginScreen.openCameraList()
        }
    }

    // Longer than the client's own longest wait (a call, the token refresh
    // after a 401, the call again).
    Timer {
        id: answerBound
        objectName: "answerBound"
        interval: 75000
        onTriggered: {
            if (loginScreen.step === "cloud" || loginScreen.step === "demos")
                loginScreen.fail(qsTr("Please check your Internet connection"))
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    Column {
        id: form
        anchors.horizontalCenter: parent.horizontalCenter
        y: loginScreen.compact ? 8 : Math.max(8, (loginScreen.height - height) / 2)
        spacing: Theme.spacingNormal

        AccountTitle { text: qsTr("LOGIN") }
        Item { width: 1; height: loginScreen.compact ? 0 : 20 }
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
                KeyNavigation.tab: emailField
                KeyNavigation.backtab: emailField
            }
        }
        AccountLink {
            objectName: "forgotPasswordLink"
            anchors.right: parent.right
            text: qsTr("Forgot password")
            onClicked: main.mainStackView.next("qrc:/qml/ResetPasswordScreen.qml")
        }
        Item { width: 1; height: loginScreen.compact ? 0 : 10 }
        ZDButton {
            id: loginButton
            objectName: "loginButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 520
            height: 46
            textButton: qsTr("Log in")
            enabled: loginScreen.canSignIn
            opacity: enabled ? 1 : 0.5
            onClicked: loginScreen.logIn()
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            Text {
                text: qsTr("Do not have an account?")
                textFormat: Text.PlainText
                font.pixelSize: Theme.textNormal
                font.family: latoRegular.name
                color: Theme.accountNoteText
            }
            AccountLink {
                objectName: "signUpLink"
                text: qsTr("Sign up.")
                onClicked: main.mainStackView.next("qrc:/qml/CreateAccountScreen.qml")
            }
        }
        Item { width: 1; height: loginScreen.compact ? 0 : 10 }
        ZDButton {
            id: demosButton
            objectName: "demosButton"
            kind: "secondary"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 520
            height: 46
            textButton: qsTr("Demos")
            onClicked: loginScreen.showDemos()
        }
        AccountLegalNotice {
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            id: demoHintText
            objectName: "demoHint"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 520)
            visible: loginScreen.demoHint !== ""
            text: loginScreen.demoHint
            // The store's text is shown as written, never as markup.
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: Theme.textLabel
            font.family: latoRegular.name
            color: Theme.link
        }
    }
}
