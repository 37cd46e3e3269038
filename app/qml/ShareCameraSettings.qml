import QtQuick 2.15
import CppImport 1.0
import "ui"
import "ui/CloudText.js" as CloudText

// Invites a person to one cloud camera (name, e-mail, the recording right,
// an expiry from tomorrow on), or changes or removes an existing share.
SharePage {
    id: screen
    objectName: "ShareCameraSettings"
    backVisible: true

    property bool changeMode: false
    property string m_name: ""
    property string m_email: ""
    property bool m_record: false
    property bool m_twoWayTalk: false
    property bool m_youtubeStreaming: false
    // Today, as the screen opened.
    readonly property date today: new Date()
    property var waitingFor: []

    readonly property string name: nameField.text.trim()
    readonly property string email: emailField.text.trim()
    property alias nameField: nameField
    property alias emailField: emailField
    property alias recordBox: recordBox
    property alias datePicker: datePicker
    property alias inviteButton: inviteButton
    property alias applyButton: applyButton
    property alias removeButton: removeButton

    function showMessage(text) {
        main.messageShower.setSource("qrc:/qml/ui/MessageShower.qml", { "message": CloudText.of(text) })
    }
    function usersScreen() {
        main.loaderSettingsScreen.setSource("qrc:/qml/ShareCameraUsers.qml",
                                            { "urlPreview": urlPreview, "idCameras": idCameras })
    }
    function ask(method, overlay, data) {
        waitingFor = [method]
        main.screenIndicator.message = overlay
        cloud_api_manager.callMethod(method, data)
    }
    // The expiry must be tomorrow or later.
    function dateInFuture() {
        var year = parseInt(datePicker.expirationYear, 10)
        var month = parseInt(datePicker.expirationMonth, 10)
        var day = parseInt(datePicker.expirationDay, 10)
        var y = today.getFullYear(), m = today.getMonth() + 1, d = today.getDate()
        if (year !== y)
            return year > y
        if (month !== m)
            return month > m
        return day > d
    }
    function invite() {
        if (name === "" || email === "")
            return
        if (!dateInFuture()) {
            showMessage(qsTr("You should set the date in future"))
            return
        }
        ask(CloudApiManager.M_SHARE_CAMERA, qsTr("Sharing camera..."), {
            "camID": idCameras, "email": email, "name": name, "record_video": recordBox.checked,
            "two_way_talk": false, "youtube_streaming": false,
            "expirationDate": datePicker.expirationDay + "-" + datePicker.expirationMonth + "-" + datePicker.expirationYear })
    }
    function apply() {
        if (name === "")
            return
        ask(CloudApiManager.M_UPDATE_SHARE_CAMERA, qsTr("Update settings share camera..."), {
            "camID": idCameras, "name": name, "email": email, "record_video": recordBox.checked,
            "two_way_talk": false, "youtube_streaming": false })
    }
    function remove() {
        ask(CloudApiManager.M_REMOVE_EMAIL_SHARE_CAMERA, qsTr("Unlink share camera..."),
            { "camID": idCameras, "email": email })
    }
    function answered(name, data) {
        if (waitingFor.indexOf(name) < 0 || cloud_api_manager.eventAccepted)
            return
        cloud_api_manager.eventAccepted = true
        waitingFor = []
        var ok = data.result === CloudApiManager.M_SUCCESS
        if (name === CloudApiManager.M_GET_CAMERA_LIST) {
            zd_profile_manager.saveCurrentProfile()
            main.updateCameraList()
            main.screenIndicator.message = ""
            if (!ok)
                showMessage(CloudText.message(data.message))
            usersScreen()
            return
        }
        if (ok) {
            waitingFor = [CloudApiManager.M_GET_CAMERA_LIST]
            main.screenIndicator.message = qsTr("Updating cameras list...")
            cloud_api_manager.callMethod(CloudApiManager.M_GET_CAMERA_LIST)
            return
        }
        main.screenIndicator.message = ""
        showMessage(CloudText.message(data.message))
    }

    onBack: usersScreen()
    Component.onCompleted: {
        if (changeMode) {
            nameField.text = m_name
            emailField.text = m_email
            recordBox.checked = m_record
        }
    }

    Connections {
        target: cloud_api_manager
        function onMethodAnswered(name, data) { screen.answered(name, data) }
    }

    Column {
        width: parent.width
        spacing: Theme.spacingSmall
        AccountLabel { text: qsTr("User name:") }
        AccountTextField { id: nameField; objectName: "nameField"; placeholder: qsTr("Enter Name") }
        AccountLabel { text: screen.changeMode ? qsTr("Email:") : qsTr("A new member's email:") }
        AccountTextField {
            id: emailField
            objectName: "emailField"
            placeholder: qsTr("Enter Email")
            input.readOnly: screen.changeMode
        }
        Item {
            width: parent.width
            height: 30
            AccountLabel { text: qsTr("Permission:"); anchors.verticalCenter: parent.verticalCenter }
        }
        Item {
            width: parent.width
            height: 30
            AccountLabel { text: qsTr("Record/take snapshot:"); anchors.verticalCenter: parent.verticalCenter }
            CheckBoxItem { id: recordBox; objectName: "recordBox"; anchors.right: parent.right }
        }
        AccountLabel { visible: !screen.changeMode; text: qsTr("Expiration date:") }
        ExpirationDateItem {
            id: datePicker
            objectName: "datePicker"
            visible: !screen.changeMode
            width: parent.width
        }
        Row {
            spacing: Theme.spacingLarge
            anchors.horizontalCenter: parent.horizontalCenter
            ZDButton {
                id: inviteButton
                objectName: "inviteButton"
                visible: !screen.changeMode
                enabled: screen.name !== "" && screen.email !== ""
                opacity: enabled ? 1 : 0.5
                width: 180; height: 42
                textButton: qsTr("Invite")
                onClicked: screen.invite()
            }
            ZDButton {
                id: removeButton
                objectName: "removeButton"
                kind: "destructive"
                visible: screen.changeMode
                width: 180; height: 42
                textButton: qsTr("Remove")
                onClicked: screen.remove()
            }
            ZDButton {
                id: applyButton
                objectName: "applyButton"
                visible: screen.changeMode
                enabled: screen.name !== ""
                opacity: enabled ? 1 : 0.5
                width: 180; height: 42
                textButton: qsTr("Apply")
                onClicked: screen.apply()
            }
        }
    }
}
