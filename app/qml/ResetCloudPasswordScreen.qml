import QtQuick 2.15
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// Changes the signed-in account's password: a sub-screen of the account
// settings page, closed by emptying the loader that holds it.
AccountScreen {
    id: changeScreen
    objectName: "ResetCloudPasswordScreen"

    // The loader of the host page that shows this screen; by default the
    // loader this screen was loaded into.
    property Item subScreenLoader: parent
    property string login: ""
    property string currentPassword: ""
    // The cloud is checking the old password of a session without one.
    property bool checkingOldPassword: false
    // The number of this screen's call to the cloud: only its answer counts,
    // since another answer of the same method may be one a closed screen left.
    property int ownCall: 0
    readonly property bool canConfirm: oldField.text !== "" && newField.text !== "" && confirmField.text !== ""

    property alias oldField: oldField
    property alias newField: newField
    property alias confirmField: confirmField
    property alias oldMark: oldMark
    property alias confirmMark: confirmMark
    property alias confirmButton: confirmButton

    function closeSubScreen() {
        var host = subScreenLoader
        if (!host)
            return
        if (host.sourceComponent !== undefined && host.sourceComponent !== null)
            host.sourceComponent = null
        if (host.source !== undefined)
            host.source = ""
    }
    function confirm() {
        if (!canConfirm || busy)
            return
        // A session opened with the remembered token holds no password: the
        // cloud checks the old one instead (a password grant) before the change.
        var checkWithCloud = currentPassword === ""
        if (!checkWithCloud && oldField.text !== currentPassword) {
            oldMark.visible = true
            return
        }
        if (newField.text !== confirmField.text) {
            confirmMark.visible = true
            return
        }
        main.screenIndicator.message = qsTr("Change password...")
        if (checkWithCloud) {
            checkingOldPassword = true
            zd_profile_manager.setCloudLoginAndPassword(login, oldField.text)
            answerBound.restart()
            ownCall = cloud_api_manager.callMethod(CloudApiManager.M_GET_ACCESS_TOKEN)
            return
        }
        answerBound.restart()
        ownCall = cloud_api_manager.callMethod(CloudApiManager.M_CHANGE_PASSWORD, { "newPassword": newField.text })
    }
    function oldPasswordChecked(data) {
        checkingOldPassword = false
        if (data.result === CloudApiManager.M_SUCCESS) {
            answerBound.restart()
            ownCall = cloud_api_manager.callMethod(CloudApiManager.M_CHANGE_PASSWORD, { "newPassword": newField.text })
            return
        }
        // Back to the token: a refused password must not be kept.
        zd_profile_manager.setCloudLoginAndPassword(login, "")
        main.screenIndicator.message = ""
        if (data.result === CloudApiManager.M_ERROR && (data.http_code === 400 || data.http_code === 401))
            oldMark.visible = true
        else
            showMessage(CloudText.message(data.message))
    }

    // Closed while it waits: nobody is left to take the busy notice down,
    // and a session without a password goes back to its token. The call
    // still running would make the client drop the next screen's.
    Component.onDestruction: {
        if (answerBound.running)
            cloud_api_manager.cancelCall(ownCall)
        if (checkingOldPassword)
            zd_profile_manager.setCloudLoginAndPassword(login, "")
        if (answerBound.running && main && main.screenIndicator)
            main.screenIndicator.message = ""
    }

    Component.onCompleted: {
        var current = zd_profile_manager.getCloudLoginAndPassword()
        login = current && current.login ? String(current.login) : ""
        currentPassword = current && current.password ? String(current.password) : ""
    }

    Keys.onPressed: {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            if (main.message)
                closeMessage()
            else
                confirm()
        }
    }

    Connections {
        target: cloud_api_manager
        function onMethodAnswered(name, data, call) {
            if (!answerBound.running || call !== changeScreen.ownCall)
                return
            if (name === CloudApiManager.M_GET_ACCESS_TOKEN && changeScreen.checkingOldPassword) {
                answerBound.stop()
                changeScreen.oldPasswordChecked(data)
                return
            }
            if (name !== CloudApiManager.M_CHANGE_PASSWORD || changeScreen.checkingOldPassword)
                return
            answerBound.stop()
            main.screenIndicator.message = ""
            if (data.result === CloudApiManager.M_SUCCESS) {
                var password = newField.text
                changeScreen.currentPassword = password
                zd_profile_manager.rememberCloudLoginAndPassword(changeScreen.login, password)
                zd_profile_manager.setCloudLoginAndPassword(changeScreen.login, password)
                zd_profile_manager.saveCurrentProfile()
                changeScreen.showMessage(qsTr("Success"))
                // Last: closing destroys this screen.
                changeScreen.closeSubScreen()
            } else {
                changeScreen.showMessage(CloudText.message(data.message))
                newField.text = ""
                confirmField.text = ""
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
            if (changeScreen.checkingOldPassword) {
                changeScreen.checkingOldPassword = false
                zd_profile_manager.setCloudLoginAndPassword(changeScreen.login, "")
            }
            main.screenIndicator.message = ""
            changeScreen.showMessage(qsTr("Please check your Internet connection"))
        }
    }

    // Nothing under the sub-screen reacts to the mouse.
    Rectangle {
        anchors.fill: parent
        color: Theme.background
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onWheel: wheel.accepted = true
        }
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 20
        spacing: Theme.spacingNormal

        // A label sits close to its own field.
        Column {
            spacing: Theme.spacingTiny
            AccountLabel { text: qsTr("Old password:") }
            AccountTextField {
                id: oldField
                objectName: "oldField"
                focus: true
                echoMode: TextInput.Password
                placeholder: qsTr("Enter your password")
                onTextChanged: oldMark.visible = false
                KeyNavigation.tab: newField
                AccountErrorMark {
                    id: oldMark
                    objectName: "oldMark"
                }
            }
        }
        Item { width: 1; height: 10 }
        Column {
            spacing: Theme.spacingTiny
            AccountLabel { text: qsTr("New password:") }
            AccountTextField {
                id: newField
                objectName: "newField"
                echoMode: TextInput.Password
                placeholder: qsTr("Enter new password")
                onTextChanged: confirmMark.visible = false
                KeyNavigation.tab: confirmField
                KeyNavigation.backtab: oldField
            }
        }
        AccountTextField {
            id: confirmField
            objectName: "confirmField"
            echoMode: TextInput.Password
            placeholder: qsTr("Confirm new password")
            onTextChanged: confirmMark.visible = false
            KeyNavigation.tab: oldField
            KeyNavigation.backtab: newField
            AccountErrorMark {
                id: confirmMark
                objectName: "confirmMark"
                text: qsTr("Passwords do not match")
            }
        }
        Item { width: 1; height: 10 }
        ZDButton {
            id: confirmButton
            objectName: "confirmButton"
            anchors.horizontalCenter: parent.horizontalCenter
            textButton: qsTr("Confirm")
            enabled: changeScreen.canConfirm
            opacity: enabled ? 1 : 0.5
            onClicked: changeScreen.confirm()
        }
    }
}
